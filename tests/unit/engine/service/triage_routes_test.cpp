/*
 * Seeds seven messages across triage states and categories, then checks which ones the review and
 * clients views list and what the status counts. Pending mail shows in review next to the review
 * and consent states, whatever its category. Clients takes client mail in any state shown here.
 */
#include "engine/service/triage_routes.h"

#include <gmock/gmock.h>

#include "service_fixture.h"

namespace bm::service {
namespace {

using ::testing::UnorderedElementsAre;

class TriageRoutes : public ServiceTest {
 protected:
  void SetUp() override {
    json::object all;
    for (const auto& [id, state, category] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"to-decide", "review", "unknown"},
             {"asks-leave", "consent", "client"},
             {"analysing", "pending", "unknown"},
             {"analysing-client", "pending", "client"},
             {"sorted", "kept", "notification"},
             {"decided", "done", "client"},
             {"gone", "deleted", "unknown"}})
      all[id] = json::object{{"id", id}, {"state", state}, {"category", category}, {"date", isoNow()}, {"text", "corps"}};
    fill(json::object{{"messages", std::move(all)}});
  }
  // The fixture's call splits "?view=" into the request query.
  std::vector<std::string> listed(const std::string& view) {
    std::vector<std::string> ids;
    json::value list = answer("GET", "/messages?view=" + view);
    for (const auto& r : list.as_array()) ids.emplace_back(r.at("id").as_string());
    return ids;
  }
};

TEST_F(TriageRoutes, MailWaitingForItsAnalysisIsListedAndCountedForReview) {
  EXPECT_THAT(listed("review"), UnorderedElementsAre("to-decide", "asks-leave", "analysing", "analysing-client"));
  EXPECT_THAT(listed("clients"), UnorderedElementsAre("asks-leave", "analysing-client", "decided"));
  json::value counts = answer("GET", "/status").at("counts");
  // Four in review: to-decide, asks-leave and both pending records; the deleted, kept and done
  // ones are left out.
  EXPECT_EQ(counts.at("review").as_int64(), 4);
  EXPECT_EQ(counts.at("consent").as_int64(), 1);
}

}  // namespace
}  // namespace bm::service
