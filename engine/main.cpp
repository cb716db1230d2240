// The engine: all mail logic behind a JSON service on 127.0.0.1, started by the launcher.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/js.h"
#include "common/platform/facilities.h"
#include "engine/core/last_error_watcher.h"
#include "engine/core/log.h"
#include "engine/http/core_routes.h"
#include "engine/http/server.h"
#include "engine/service/mail_service.h"
#include "engine/service/model_routes.h"

namespace {

using namespace bm;

std::optional<std::uint16_t> portFromEnvironment() {
  const char* text = std::getenv("MAIL_PORT");
  if (!text) return std::nullopt;
  double n = toNumber(std::string_view(text));
  if (!std::isfinite(n) || n <= 0 || n > 65535 || std::trunc(n) != n) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// The variable's value, removed from the environment.
std::string takeFromEnvironment(const char* name) {
  std::string value = platform::environmentValue(name).value_or("");
  platform::removeEnvironmentValue(name);
  return value;
}

std::filesystem::path dataDirFromEnvironment() {
  auto text = platform::environmentValue("MAIL_DATA_DIR");
  if (text && !text->empty()) return pathFromUtf8(*text);
  return platform::executablePath().parent_path().parent_path() / "data";
}

// Whatever happens on the loop, the process ends two seconds after the stop began.
void armExitDeadline() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main() {
  std::set_terminate([] {
    if (auto e = std::current_exception()) console::uncaught(e);
    std::_Exit(1);
  });

  auto port = portFromEnvironment();
  if (!port) {
    console::error("MAIL_PORT manquant : ce moteur est lancé par BrindlemarkMail");
    return 1;
  }

  // The secrets stay in this process only: no child (the claude program, installers) inherits them.
  std::string token = takeFromEnvironment("MAIL_TOKEN");
  if (token.empty()) {
    console::error("MAIL_TOKEN manquant : ce moteur est lancé par BrindlemarkMail");
    return 1;
  }
  std::string key = takeFromEnvironment("MAIL_KEY");

  asio::io_context io(1);
  const std::filesystem::path dataDir = dataDirFromEnvironment();
  core::Settings settings(dataDir);
  core::Store store(io.get_executor(), dataDir);
  core::Context context{io.get_executor(), dataDir, key, settings, store};
  service::MailService mail(context);

  http::Router routes;
  routes.mount("/api/mail", mail.router());
  http::addCoreRoutes(routes);
  analysis::models::ModelSetup models(io.get_executor(), settings);
  service::addModelRoutes(routes, models);
  http::Server server(io.get_executor(), routes, std::move(token));

  core::LastErrorWatcher watcher;
  spawn(io.get_executor(), watcher.run([&mail] { return mail.getLastError(); }));

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    server.stop();
    // The open change is committed rather than lost.
    try {
      store.commit();
    } catch (...) {
      console::uncaught(std::current_exception());
    }
    mail.learner().flush();
    io.stop();
  };

  // Standard input is the lifeline: its end stops the engine. A blocking reader thread works for
  // every kind of input (pipe, file, terminal) and only posts to the loop.
  std::thread([&io, stop] {
    char buffer[256];
    while (true) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    armExitDeadline();
    asio::post(io, stop);
  }).detach();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    armExitDeadline();
    stop();
  });

  try {
    std::uint16_t bound = server.listen(*port);
    server.start();
    mail.init();
    console::info("moteur démarré (port " + std::to_string(bound) + ")");
    console::raw("{\"event\":\"ready\",\"port\":" + std::to_string(bound) + "}");
  } catch (...) {
    // No ready line; the engine stays up until it is stopped.
    console::uncaught(std::current_exception());
  }

  while (!io.stopped()) {
    try {
      io.run();
    } catch (...) {
      console::uncaught(std::current_exception());
    }
  }
  return 0;
}
