// Orders built from shop and carrier mails delivered to a real Dovecot and sorted by the triage,
// then listed through the order routes.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/base64.h"
#include "common/time.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/store_keys.h"
#include "engine/core/triage_records.h"
#include "service_on_dovecot.h"
#include "support/paths.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

// A corpus mail (From, Date and Subject lines, a blank line, the body) as the server holds it.
std::string rawMail(const std::string& name, const std::string& messageId) {
  std::ifstream in(test::fixturesDir() + "/orders/" + name);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  size_t blank = text.find("\n\n");
  std::string headers;
  std::istringstream head(text.substr(0, blank));
  for (std::string line; std::getline(head, line);) {
    size_t colon = line.find(": ");
    std::string field = line.substr(0, colon), value = line.substr(colon + 2);
    if (field == "Date") {
      std::time_t t = static_cast<std::time_t>(*parseIso(value) / 1000);
      char buf[64];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&t));
      value = buf;
    } else if (field == "Subject") {
      value = "=?UTF-8?B?" + base64Encode(value) + "?=";
    }
    headers += field + ": " + value + "\r\n";
  }
  std::string body;
  std::istringstream lines(text.substr(blank + 2));
  for (std::string line; std::getline(lines, line);) body += line + "\r\n";
  return headers + "To: jeanne@brindlemark.test\r\nMessage-ID: <" + messageId +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
}

class OrderTracking : public ServiceOnDovecot {
 protected:
  void SetUp() override {
    ServiceOnDovecot::SetUp();
    settings.save(json::object{{"localEnabled", false}, {"claudeEnabled", false}});
  }

  json::object list() {
    http::Request request;
    request.method = "GET";
    request.path = "/orders";
    http::Response r = test::runTask(io, router.handle(request));
    EXPECT_EQ(r.status, 200u) << r.body;
    return parseJson(r.body).as_object();
  }

  json::object rescan(json::object body) {
    http::Request request;
    request.method = "POST";
    request.path = "/rescan";
    request.body = std::move(body);
    http::Response r = test::runTask(io, router.handle(request));
    EXPECT_EQ(r.status, 200u) << r.body;
    return parseJson(r.body).as_object();
  }

  std::size_t mailsIn(const std::string& folder) {
    std::string found = dovecot.doveadm({"search", "mailbox", folder, "all"});
    return static_cast<std::size_t>(std::count(found.begin(), found.end(), '\n'));
  }

  http::Router router = service.router();
};

TEST_F(OrderTracking, ShopAndCarrierMailsMakeOneOrder) {
  service.init();
  ASSERT_TRUE(test::runUntil(
      io, [&] { return service.running(accountId) && service.running(accountId)->status().connected; }, 15s));
  // The shipping notice comes before the older confirmation: the newest mail decides the status,
  // and the carrier's mail, without an order number, joins the order by its tracking number.
  dovecot.deliver({rawMail("amazon_shipped.txt", "ship-1@amazon.fr"),
                   rawMail("amazon_confirmation.txt", "conf-1@amazon.fr"),
                   rawMail("colissimo_out_for_delivery.txt", "colis-1@colissimo.fr"),
                   rawMail("newsletter_sale.txt", "promo-1@boulanger.com")});
  ASSERT_TRUE(test::runUntil(
      io,
      [&] {
        auto order = core::orders::find(store.db(), "402-8837261-5521937");
        return !service.triage().busy() && order && order->at("events").as_array().size() == 3;
      },
      30s));

  json::object listed = list();
  ASSERT_EQ(listed.at("orders").as_array().size(), 1u) << toJson(listed);
  const json::object& order = listed.at("orders").as_array()[0].as_object();
  EXPECT_EQ(order.at("status"), "out_for_delivery");
  EXPECT_EQ(order.at("statusLabel"), "En livraison");
  EXPECT_EQ(order.at("tracking"), "6A12345678901");
  EXPECT_EQ(order.at("carrier"), "Colissimo");
  EXPECT_EQ(order.at("total"), json::value(38.47));
  EXPECT_EQ(order.at("createdAt"), "2025-06-02T08:15:00.000Z");
  EXPECT_EQ(toJson(listed.at("byMonth")), R"({"2025-06":38.47})");
  // The triage records point at the order they fed.
  for (const char* id : {"conf-1@amazon.fr", "ship-1@amazon.fr", "colis-1@colissimo.fr"}) {
    auto rec = core::records::find(store.db(), accountId + ":<" + id + ">");
    ASSERT_TRUE(rec) << id;
    EXPECT_EQ(rec->orderKey, "402-8837261-5521937") << id;
  }
}

// The rescan reads the newest inbox mails again: one the watch never handed over goes to the
// triage, and a known order mail back in the inbox feeds its order again.
TEST_F(OrderTracking, RescanTriagesUnseenMailAndFeedsKnownOrdersAgain) {
  dovecot.deliver({rawMail("amazon_confirmation.txt", "conf-1@amazon.fr"),
                   rawMail("newsletter_sale.txt", "promo-1@boulanger.com")});
  // Both mails lie below the stored last UID: the watch takes them as already seen.
  core::keys::setLastUid(store.write(), accountId, 2);
  service.init();
  ASSERT_TRUE(test::runUntil(
      io, [&] { return service.running(accountId) && service.running(accountId)->status().connected; }, 15s));

  json::object first = rescan(json::object{{"n", 10}});
  EXPECT_EQ(toJson(first), R"({"scanned":2,"new":2,"orders":[]})");
  const std::string confirmation = accountId + ":<conf-1@amazon.fr>";
  auto rec = core::records::find(store.db(), confirmation);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->category, "order");
  EXPECT_EQ(rec->orderKey, "402-8837261-5521937");
  EXPECT_TRUE(rec->carried.contains("attachments")) << "a record made by a rescan carries the full message's fields";
  ASSERT_TRUE(test::runUntil(io, [&] { return !service.triage().busy() && mailsIn("Commandes") == 1; }, 30s));

  // The user puts the order mail back in the inbox; the newsletter is no order and is left out.
  dovecot.doveadm({"move", "INBOX", "mailbox", "Commandes", "all"});
  json::object second = rescan(json::object{});
  EXPECT_EQ(toJson(second), R"({"scanned":2,"new":0,"orders":["402-8837261-5521937"]})");

  // n is a number clamped to 0..50 (10 when absent or not a number); the newest mails come first.
  const std::pair<json::value, std::int64_t> limits[] = {{1, 1}, {json::value("deux"), 2}, {-3, 0}, {0.9, 0}};
  for (const auto& [n, scanned] : limits) {
    json::object answer = rescan(json::object{{"n", n}});
    EXPECT_EQ(answer.at("scanned"), scanned) << toJson(n);
    EXPECT_EQ(answer.at("new"), 0) << toJson(n);
  }
  // The last mail of the inbox is the order mail put back.
  EXPECT_EQ(toJson(rescan(json::object{{"n", 1}}).at("orders")), R"(["402-8837261-5521937"])");
}

}  // namespace
}  // namespace bm::service
