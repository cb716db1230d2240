#pragma once
// A mail service on a fresh loop and data directory, with a router the test fills, for calling
// routes without a server in between.
#include <gtest/gtest.h>

#include "engine/service/mail_service.h"
#include "support/process.h"
#include "support/run_task.h"

namespace bm::service {

class ServiceRoutes : public ::testing::Test {
 protected:
  http::Response call(const std::string& path, json::value body = json::object()) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.body = std::move(body);
    return test::runTask(io, router.handle(request));
  }

  boost::asio::io_context io;
  test::TempDir dir;
  core::Settings settings{dir.path()};
  core::Store store{io.get_executor(), dir.path()};
  core::Context context{io.get_executor(), dir.path(), "", settings, store};
  MailService service{context};
  http::Router router;
};

}  // namespace bm::service
