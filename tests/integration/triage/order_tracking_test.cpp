// Orders built from shop and carrier mails delivered to a real Dovecot and sorted by the triage,
// then listed through the order routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/base64.h"
#include "common/time.h"
#include "engine/core/log.h"
#include "engine/core/order_records.h"
#include "engine/core/triage_records.h"
#include "engine/service/mail_service.h"
#include "support/dovecot.h"
#include "support/engine_process.h"
#include "support/run_task.h"

namespace bm::service {
namespace {

using namespace std::chrono_literals;

// A corpus mail (From, Date and Subject lines, a blank line, the body) as the server holds it.
std::string rawMail(const std::string& name, const std::string& messageId) {
  std::ifstream in(std::string(BM_FIXTURES_DIR) + "/orders/" + name);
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

class OrderTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", dovecot.caFile().c_str(), 1);
    settings.save(json::object{{"localEnabled", false}, {"claudeEnabled", false}});
    service.accounts().remove("demo");
    service.accounts().add(json::object{{"address", dovecot.user()},
                                        {"password", dovecot.password()},
                                        {"imap", json::object{{"host", "127.0.0.1"}, {"port", dovecot.imapsPort()}, {"secure", true}}},
                                        {"smtp", json::object{{"host", "127.0.0.1"}, {"port", 1}, {"secure", false}}}});
    accountId = service.accounts().list().front().id;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << dovecot.log();
      for (const auto& r : core::engineLog().records()) std::cerr << r.level << " " << r.source << " " << r.msg << "\n";
    }
    for (const auto& a : service.accounts().list()) test::runTask(io, service.stopAccount(a.id));
    io.restart();
    io.run_for(1s);
  }

  json::object list() {
    http::Request request;
    request.method = "GET";
    request.path = "/orders";
    http::Response r = test::runTask(io, router.handle(request));
    EXPECT_EQ(r.status, 200u) << r.body;
    return parseJson(r.body).as_object();
  }

  test::Dovecot dovecot;
  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), test::EngineProcess::TEST_KEY, settings, store};
  MailService service{context};
  http::Router router = service.router();
  std::string accountId;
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

}  // namespace
}  // namespace bm::service
