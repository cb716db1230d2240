/*
 * Checks the order routes against a store filled from an old-style state object. The tests cover
 * the listing's order and derived fields, partial patches and 404s, and how the image route stores
 * and reuses an empty search result. Orders come from one helper that sets every field; tests
 * change single fields where a case needs it.
 */
#include "engine/service/order_routes.h"

#include "engine/core/order_records.h"
#include "service_fixture.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

// Every field an order record carries: key and orderNumber are equal, there is no tracking, items
// and events are empty, the note is empty and the order is not hidden.
json::object order(const char* key, const char* status, json::value total, const char* createdAt, const char* updatedAt) {
  return {{"key", key},         {"orderNumber", key}, {"tracking", nullptr}, {"status", status},
          {"total", total},     {"items", json::array()}, {"events", json::array()}, {"note", ""},
          {"hidden", false},    {"createdAt", createdAt}, {"updatedAt", updatedAt}};
}

class OrderRoutes : public ServiceTest {};

TEST_F(OrderRoutes, ListNewestFirstWithMonthlySpending) {
  // Three days before now, so shipped order E is recent and not late.
  std::string recent = isoUtc(nowMs() - 3 * 86'400'000LL);
  json::object hidden = order("H", "confirmed", 500, "2025-05-01T00:00:00Z", "2025-05-02T00:00:00Z");
  hidden["hidden"] = true;
  json::object undated = order("F", "delayed", 1.1, "2025-06-04T00:00:00Z", "");
  undated.erase("updatedAt");
  // Seven orders go in; hidden H must not appear in the list expected below.
  fill(json::object{{"orders", json::object{
                                   {"A", order("A", "delivered", 10.1, "2025-05-03T00:00:00Z", "2025-05-10T00:00:00Z")},
                                   {"B", order("B", "shipped", 0.2, "2025-05-30T00:00:00Z", "2025-06-01T00:00:00Z")},
                                   {"C", order("C", "cancelled", 40, "2025-05-04T00:00:00Z", "2025-05-05T00:00:00Z")},
                                   {"D", order("D", "refunded", 40, "2025-05-04T00:00:00Z", "2025-05-06T00:00:00Z")},
                                   {"E", order("E", "shipped", nullptr, "2025-05-04T00:00:00Z", recent.c_str())},
                                   {"F", undated},
                                   {"H", hidden},
                               }}});
  json::object list = answer("GET", "/orders").as_object();
  std::vector<std::string> keys;
  for (const auto& o : list.at("orders").as_array()) keys.emplace_back(o.at("key").as_string());
  // Newest updatedAt first: E three days ago, then B on 06-01, A on 05-10, D on 05-06 and C on
  // 05-05; F has no updatedAt and comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"E", "B", "A", "D", "C", "F"}));
  auto shown = [&](size_t i) { return list.at("orders").as_array()[i].as_object(); };
  EXPECT_EQ(shown(0).at("late"), false);  // shipped three days ago
  EXPECT_EQ(shown(1).at("late"), true);   // shipped long ago
  EXPECT_EQ(shown(5).at("late"), true);   // delayed
  EXPECT_EQ(shown(1).at("statusLabel"), "Expédiée");
  // Spending leaves out cancelled C, refunded D, hidden H and E, whose total is null. May is A's
  // 10.1 plus B's 0.2, giving 10.3, though B was updated in June, so months follow createdAt. June
  // is F's 1.1.
  EXPECT_EQ(toJson(list.at("byMonth")), R"({"2025-05":10.3,"2025-06":1.1})");
  EXPECT_EQ(list.at("labels").at("out_for_delivery"), "En livraison");
}

TEST_F(OrderRoutes, PatchReplacesTheGivenFieldsAndReadsTheTotal) {
  fill(json::object{{"orders", json::object{{"A", order("A", "shipped", 12, "2025-05-03T00:00:00Z", "2025-05-10T00:00:00Z")}}}});
  // The total arrives as the string "19.90" and comes back as the number 19.9; fields not sent,
  // such as status, keep their values.
  json::object changed = answer("PATCH", "/orders/A", json::object{{"note", "cadeau"}, {"hidden", true}, {"total", "19.90"}})
                             .as_object();
  EXPECT_EQ(changed.at("note"), "cadeau");
  EXPECT_EQ(changed.at("hidden"), true);
  EXPECT_EQ(changed.at("total"), json::value(19.9));
  EXPECT_EQ(changed.at("status"), "shipped");
  // A total that does not read as a number is stored as null.
  EXPECT_TRUE(answer("PATCH", "/orders/A", json::object{{"total", "douze"}}).at("total").is_null());
  EXPECT_EQ(answer("PATCH", "/orders/A", json::object{{"total", nullptr}, {"status", "delivered"}}).at("status"), "delivered");
  // Reading from a reopened store shows the patch was committed, not only kept in memory.
  EXPECT_EQ(core::orders::find(reopened().db(), "A")->at("note"), "cadeau");

  // Both routes answer an unknown key with the same 404 body.
  for (auto [method, target] : {std::pair{"PATCH", "/orders/Z"}, std::pair{"GET", "/orders/Z/image"}}) {
    http::Response missing = call(method, target, json::object{{"note", "x"}});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Commande introuvable"})");
  }
}

TEST_F(OrderRoutes, PictureSearchedOnceEvenWhenNothingIsFound) {
  json::object o = order("A", "shipped", 12, "2025-05-03T00:00:00Z", "2025-05-10T00:00:00Z");
  // The first event points at a message of account "off", which isn't running; the second msgId
  // has no message record at all.
  o["events"] = json::array{json::object{{"msgId", "off:<1@shop.fr>"}}, json::object{{"msgId", "missing"}}};
  // The mail's account is not running: nothing can be read.
  fill(json::object{{"orders", json::object{{"A", o}}},
                    {"messages", json::object{{"off:<1@shop.fr>", json::object{{"accountId", "off"}, {"uid", 3}}}}}});
  // With nothing readable, the route answers an empty url and saves "" as the order's image.
  EXPECT_EQ(toJson(answer("GET", "/orders/A/image")), R"({"url":""})");
  auto searched = core::orders::find(store.db(), "A");
  EXPECT_EQ(searched->at("image"), "");
  // Once searched, the empty answer stands without another search.
  (*searched)["events"] = json::array();
  // Written straight to the store, so the second request sees the order without any events left to
  // search.
  core::orders::save(store.write(), "A", *searched);
  EXPECT_EQ(toJson(answer("GET", "/orders/A/image")), R"({"url":""})");
}

}  // namespace
}  // namespace bm::service
