/*
 * Checks the in-memory logs: LogRing keeps a capped list of records with increasing ids and
 * filters them by id and level, NoticeRing stores clipped notifications and copies each into the
 * shared engineLog, and LastErrorWatcher logs a service error only when it changes. Because
 * engineLog is shared by every test in the process, those tests count only records past the last
 * id seen before they act.
 */
#include "engine/core/log.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "engine/core/last_error_watcher.h"

namespace bm::core {
namespace {

// Ids start at 1; 2001 records in a ring of 2000 drop id 1, and clear empties the records without
// resetting the id counter.
TEST(LogRing, KeepsTheLast2000WithIdsThatSurviveClearing) {
  LogRing ring;
  for (int i = 0; i < 2001; ++i) ring.log("info", "tri", "m" + std::to_string(i));
  auto all = ring.since(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().at("id").as_int64(), 2);
  EXPECT_EQ(all.back().at("id").as_int64(), 2001);
  ring.clear();
  ring.log("warn", "tri", "after");
  auto after = ring.since(0);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("id").as_int64(), 2002);
}

TEST(LogRing, FiltersByLevelRank) {
  LogRing ring;
  for (const char* level : {"debug", "info", "warn", "error"}) ring.log(level, "moteur", level);
  // since keeps records whose level rank is at least the one asked: warn and error here.
  EXPECT_EQ(ring.since(0, "warn").size(), 2u);
  EXPECT_EQ(ring.since(0, "verbose").size(), 4u);  // unknown counts as debug
  // The id argument is exclusive: after id 3 only the error record, id 4, remains.
  EXPECT_EQ(ring.since(3, "debug").size(), 1u);
}

TEST(LogRing, RecordShapeAndClipping) {
  LogRing ring;
  ring.log("info", "moteur", std::string(5000, 'x'));
  auto r = ring.since(0)[0].as_object();
  std::vector<std::string> keys;
  for (auto& kv : r) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "level", "source", "msg"}));
  // The message is cut to 2000 characters.
  EXPECT_EQ(r.at("msg").as_string().size(), 2000u);
  EXPECT_EQ(r.at("at").as_string().size(), 24u);  // 2025-01-31T08:15:02.123Z
}

TEST(NoticeRing, CutsBodyLogsFirstAndDropsOldest) {
  NoticeRing notices;
  std::string body;
  // 300 two-byte characters, so clipping at 140 must count characters, not bytes.
  for (int i = 0; i < 300; ++i) body += "é";
  // Starting from the last existing id isolates this test from records other tests left in the
  // shared log.
  auto before = engineLog().records().empty() ? 0 : engineLog().records().back().id;
  notices.notify("Commande en retard", body);
  auto logged = engineLog().since(before);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("source").as_string(), "notification");
  EXPECT_EQ(std::string(logged[0].at("msg").as_string()), "Commande en retard — " + clipChars(body, 140));
  EXPECT_EQ(charCount(std::string(notices.since(0)[0].at("body").as_string())), 140u);

  // With a capacity of 100, 101 notices in all drop id 1.
  for (int i = 0; i < 100; ++i) notices.notify("t", "b");
  auto all = notices.since(0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().at("id").as_int64(), 2);
  EXPECT_EQ(all.back().at("id").as_int64(), 101);
}

TEST(LastErrorWatcher, LogsEachNewErrorOnce) {
  LastErrorWatcher watcher;
  auto count = [] {
    size_t n = 0;
    for (const auto& r : engineLog().records()) n += r.source == "service";
    return n;
  };
  size_t start = count();
  // A repeat of the same error is not logged again.
  watcher.observe("IMAP injoignable");
  watcher.observe("IMAP injoignable");
  EXPECT_EQ(count(), start + 1);
  // No error clears the remembered one, so the same text afterwards counts as new.
  watcher.observe(std::nullopt);
  watcher.observe("IMAP injoignable");
  EXPECT_EQ(count(), start + 2);
  // Alternating errors log each change: two more records.
  watcher.observe("autre");
  watcher.observe("IMAP injoignable");
  EXPECT_EQ(count(), start + 4);
  EXPECT_EQ(engineLog().records().back().level, "error");
}

}  // namespace
}  // namespace bm::core
