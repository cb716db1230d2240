/*
 * Tests DemoProvider on a single io_context. watch hands over the first of eight sample records at
 * once and the rest as the loop keeps running. The first test then surveys one sender's messages
 * and moves them to spam, and checks the listings of both folders. The second test checks that
 * stop ends delivery.
 */
#include "engine/mail/demo_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run_task.h"

namespace bm::mail {
namespace {

core::Account demoAccount() {
  core::Account a;
  a.id = "demo";
  a.kind = "demo";
  a.label = "Démo";
  a.address = "demo@example.com";
  return a;
}

TEST(DemoProvider, HandsTheEightSamplesOverInOrderThenMovesSenders) {
  boost::asio::io_context io;
  auto demo = std::make_shared<DemoProvider>(io.get_executor(), demoAccount());
  std::vector<MailRecord> records;
  test::runTask(io, demo->watch([&](MailRecord r) { records.push_back(std::move(r)); }, 42));
  // runTask returns once watch has started. By then only the first sample has come in; the others
  // arrive later.
  EXPECT_EQ(records.size(), 1u);  // the first at once
  io.restart();
  // The budget allows 150 ms per sample plus 500 ms of slack, 1700 ms in all.
  io.run_for(std::chrono::milliseconds(8 * 150 + 500));
  ASSERT_EQ(records.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(records[i].uid, i + 1);
  EXPECT_EQ(records[0].messageId, "<demo-1@demo>");
  EXPECT_TRUE(records[5].bulk);
  EXPECT_EQ(records[3].authResults, "spf=fail dkim=none");

  const MailGroup sender{MailGroup::By::sender, "suivi-expedition@amazon.fr"};
  // survey counts the sender's two samples without moving them.
  EXPECT_EQ(test::runTask(io, demo->survey(sender)).count, 2u);
  auto moved = test::runTask(io, demo->moveGroup(sender, "spam"));
  EXPECT_EQ(moved.count, 2u);
  // The lowercase "spam" target resolves to the folder "Spam".
  EXPECT_EQ(moved.target, "Spam");
  EXPECT_EQ(moved.messageIds, (std::vector<std::string>{"<demo-2@demo>", "<demo-3@demo>"}));
  auto spam = test::runTask(io, demo->list("Spam", {}));
  ASSERT_EQ(spam.size(), 2u);
  EXPECT_EQ(spam[0].uid, 3u);  // uids kept
  // Two of the eight samples moved out, so six remain in INBOX.
  EXPECT_EQ(test::runTask(io, demo->list("INBOX", {})).size(), 6u);
  // Uid 2 has moved to Spam, so fetching it from INBOX throws.
  EXPECT_THROW(test::runTask(io, demo->get("INBOX", 2, true)), std::runtime_error);
}

TEST(DemoProvider, StoppedProviderHandsNothingMore) {
  boost::asio::io_context io;
  auto demo = std::make_shared<DemoProvider>(io.get_executor(), demoAccount());
  std::size_t count = 0;
  test::runTask(io, demo->watch([&](MailRecord) { ++count; }, 0));
  test::runTask(io, demo->stop());
  io.restart();
  io.run_for(std::chrono::milliseconds(600));
  // After stop, the count stays at the one sample delivered when watch started.
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace bm::mail
