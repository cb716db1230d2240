#include "engine/mail/mail_group.h"

#include <gtest/gtest.h>

namespace bm::mail {
namespace {

FullMessage messageWith(std::string listId, std::string listUnsubscribe, std::optional<std::string> messageId) {
  return {.messageId = std::move(messageId), .listId = std::move(listId), .listUnsubscribe = std::move(listUnsubscribe)};
}

TEST(MailGroup, AListIsKnownByItsListIdElseItsUnsubscribeTargetElseTheMailAlone) {
  struct Case {
    FullMessage message;
    std::optional<MailGroup::By> by;
    std::string key;
  };
  const Case cases[] = {
      {messageWith("Promotions <Promo.Liste.Test>", "<http://liste.test/u?id=1>", "<m1@x.test>"), MailGroup::By::listId,
       "promo.liste.test"},
      {messageWith("promo.liste.test", "", "<m1@x.test>"), MailGroup::By::listId, "promo.liste.test"},
      {messageWith("", " <mailto:stop@liste.test> ,\t<http://liste.test/u?id=1>", "<m1@x.test>"),
       MailGroup::By::listUnsubscribe, "<mailto:stop@liste.test>, <http://liste.test/u?id=1>"},
      {messageWith("  ", "sans crochets", " <m1@x.test> "), MailGroup::By::messageId, "<m1@x.test>"},
      {messageWith("", "", std::nullopt), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto group = listOf(c.message);
    ASSERT_EQ(group.has_value(), c.by.has_value()) << c.message.listId << " | " << c.message.listUnsubscribe;
    if (!group) continue;
    EXPECT_EQ(group->by, *c.by) << c.key;
    EXPECT_EQ(group->key, c.key);
  }
}

// A server search matches parts of headers; membership is decided exactly, here.
TEST(MailGroup, HoldsOnlyExactMembers) {
  struct Case {
    MailGroup group;
    std::string from, messageId, listId, listUnsubscribe;
    bool member;
  };
  const MailGroup sender{MailGroup::By::sender, "news@liste.test"};
  const MailGroup list{MailGroup::By::listId, "promo.liste.test"};
  const MailGroup target{MailGroup::By::listUnsubscribe, "<mailto:stop@liste.test>, <http://liste.test/u>"};
  const MailGroup one{MailGroup::By::messageId, "<m1@x.test>"};
  const Case cases[] = {
      {sender, "News@Liste.test", "", "", "", true},
      {sender, "notnews@liste.test", "", "", "", false},
      {sender, "news@liste.test.evil", "", "", "", false},
      {list, "autre@ailleurs.test", "", "Promo <PROMO.liste.test>", "", true},
      {list, "news@liste.test", "", "<promo.liste.test.evil>", "", false},
      {list, "news@liste.test", "", "", "<mailto:stop@liste.test>", false},
      {target, "x@y.test", "", "", "<mailto:stop@liste.test>,\r\n <http://liste.test/u>", true},
      {target, "x@y.test", "", "", "<mailto:stop@liste.test>, <http://liste.test/u?id=2>", false},
      {target, "x@y.test", "", "", "<mailto:stop@liste.test>", false},
      {one, "x@y.test", "<m1@x.test>", "", "", true},
      {one, "x@y.test", "<m1@x.test.evil>", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.group.holds(c.from, c.messageId, c.listId, c.listUnsubscribe), c.member)
        << c.group.key << " / " << c.from << c.messageId << c.listId << c.listUnsubscribe;
  EXPECT_EQ(target.searchText(), "mailto:stop@liste.test");
  EXPECT_EQ(list.searchText(), "promo.liste.test");
}

TEST(MailGroup, SurveyCountsAllAndShowsTheLatestFirst) {
  std::vector<MessageSummary> members;
  for (int day = 1; day <= 7; ++day) {
    MessageSummary m;
    m.subject = "Facture " + std::to_string(day);
    m.date = "2025-03-0" + std::to_string(day) + "T09:00:00.000Z";
    members.push_back(m);
  }
  std::swap(members[0], members[6]);
  GroupSurvey survey = surveyOf(members);
  EXPECT_EQ(survey.count, 7u);
  EXPECT_EQ(json::serialize(toJson(survey).at("latest").as_array().at(0)),
            R"({"subject":"Facture 7","date":"2025-03-07T09:00:00.000Z"})");
  std::vector<std::string> subjects;
  for (const auto& m : survey.latest) subjects.push_back(m.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Facture 7", "Facture 6", "Facture 5", "Facture 4", "Facture 3"}));
}

}  // namespace
}  // namespace bm::mail
