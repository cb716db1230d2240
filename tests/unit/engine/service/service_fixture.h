#pragma once
// A mail service on a loop of its own, with its routes, for route and follow-up tests. It has an
// engine key, so tests may add accounts with passwords.
#include <gtest/gtest.h>

#include "common/time.h"
#include "engine/core/log.h"
#include "engine/core/state_import.h"
#include "engine/service/mail_service.h"
#include "support/engine_process.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { shiftClockForTests(-shifted_); }

  http::Response call(const std::string& method, const std::string& target, json::value body = json::object()) {
    http::Request request;
    request.method = method;
    size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      size_t eq = query.find('=');
      request.query[query.substr(0, eq)] = query.substr(eq + 1);
    }
    request.body = std::move(body);
    return test::runTask(io, router.handle(request));
  }
  json::value answer(const std::string& method, const std::string& target, json::value body = json::object()) {
    http::Response r = call(method, target, std::move(body));
    EXPECT_EQ(r.status, 200u) << r.body;
    return parseJson(r.body);
  }

  // The store as a fresh start reads it: what the changes so far committed.
  core::Store& reopened() {
    io.restart();
    io.poll();
    reopened_.emplace(io.get_executor(), dir.path());
    return *reopened_;
  }
  // Puts records, orders, contacts... given in the shape of an old state file into the store.
  void fill(const json::object& state) { core::importState(store.write(), state); }

  // Moves the clock for this test only.
  void wait(std::chrono::milliseconds delay) {
    shiftClockForTests(delay.count());
    shifted_ += delay.count();
  }
  // The notices raised since the last call.
  std::vector<std::string> newNotices() {
    std::vector<std::string> out;
    for (const auto& n : core::engineNotices().since(lastNotice_)) {
      lastNotice_ = n.at("id").to_number<std::int64_t>();
      out.push_back(std::string(n.at("title").as_string()) + " | " + std::string(n.at("body").as_string()));
    }
    return out;
  }

  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), test::EngineProcess::TEST_KEY, settings, store};
  MailService service{context};
  http::Router router = service.router();

 private:
  std::optional<core::Store> reopened_;
  std::int64_t shifted_ = 0;
  std::int64_t lastNotice_ = [] {
    auto all = core::engineNotices().since(0);
    return all.empty() ? 0 : all.back().at("id").to_number<std::int64_t>();
  }();
};

}  // namespace bm::service
