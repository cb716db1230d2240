#include "launcher/launcher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/files.h"
#include "common/platform/facilities.h"
#include "common/platform/notification_icon.h"
#include "common/text.h"
#include "launcher/data_dir.h"
#include "launcher/desktop.h"
#include "launcher/front_door.h"
#include "launcher/http_server.h"
#include "launcher/log_ring.h"
#include "launcher/options.h"
#include "launcher/prefs.h"
#include "launcher/quit_trigger.h"
#include "launcher/session.h"
#include "launcher/supervisor.h"

namespace bm::launcher {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto SHUTDOWN_DEADLINE = std::chrono::seconds(3);

// A launcher answers GET /_ping at that address with X-Brindlemark-Mail "1" within 2 s.
bool alreadyRunning(const std::string& portText) {
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size() || port <= 0 || port > 65535) return false;
  } catch (const std::exception&) {
    return false;
  }
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/_ping", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + portText);
  req.keep_alive(false);
  bhttp::response<bhttp::string_body> res;
  bool answered = false;
  stream.expires_after(std::chrono::seconds(2));
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
                       [&](boost::system::error_code ec) {
                         if (ec) return;
                         bhttp::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
                           if (ec) return;
                           bhttp::async_read(stream, buffer, res, [&](boost::system::error_code ec, std::size_t) {
                             answered = !ec;
                           });
                         });
                       });
  io.run();
  return answered && res["X-Brindlemark-Mail"] == "1";
}

// For a terminal, or a user without a browser window: a code of its own, so that the browser's
// is not spent by it. The log never holds it (the log is meant to be shared).
void printAddress(std::string_view key, int port) {
  std::cout << "Adresse de l'interface (valable 2 minutes, une seule fois) : " << openingAddress(key, port)
            << std::endl;
}

// A second start on a data directory another launcher holds: it shows that one, once it answers
// (it may be starting at this very moment), and touches nothing. It mints its codes from the
// running launcher's key, which that launcher wrote before it listened.
int showRunning(const std::filesystem::path& dataDir, const Options& options) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto content = readFile(dataDir / "running.port")) {
      std::string portText = trim(*content);
      if (alreadyRunning(portText)) {
        const int port = std::stoi(portText);
        Prefs prefs = loadPrefs(dataDir / "launcher.json");
        std::string key = trim(readFile(dataDir / "session.token").value_or(""));
        if (!options.noBrowser && prefs.openAtStart) openUI(openingAddress(key, port), prefs.appWindow);
        printAddress(key, port);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  fatal("un autre BrindlemarkMail utilise déjà ce dossier de données mais ne répond pas");
}

void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void fatal(const std::string& message) {
  logMessage(message);
  std::cerr << "Brindlemark Mail : " << message << std::endl;
  platform::showErrorBox(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

int runLauncher(const std::vector<std::string>& args, const EngineSource& engineSource) {
  // 1-2. Options and data directory.
  Options options;
  try {
    options = parseOptions(args);
  } catch (const OptionsExit& exit) {
    std::cerr << exit.message;
    return exit.status;
  }
  const std::filesystem::path dataDir = options.data.empty() ? defaultDataDir() : pathFromUtf8(options.data);

  // 3-4. The engine's folder; one launcher per data directory, for its whole life, before anything
  // in it is read or written (two started together would otherwise both run an engine on it);
  // then the logger.
  std::unique_ptr<platform::FileLock> lock;
  try {
    ensureDir(dataDir / "data", 0700);
    lock = platform::lockFile(dataDir / "launcher.lock");
  } catch (const std::exception& e) {
    fatal(std::string("dossier de données : ") + e.what());
  }
  if (!lock) return showRunning(dataDir, options);
  openLogFile(dataDir / "mail.log");

  // 5-7. Preferences; they decide the port and the browser unless the command line did.
  Prefs prefs = loadPrefs(dataDir / "launcher.json");
  const int wantedPort = options.portGiven ? options.port : static_cast<int>(prefs.port);
  bool noBrowser = options.noBrowser || !prefs.openAtStart;

  // 8-9. This run's session key, and the engine key kept across runs.
  std::string sessionKey, key;
  try {
    sessionKey = newSessionKey(dataDir / "session.token");
  } catch (const std::exception& e) {
    fatal(std::string("jeton : ") + e.what());
  }
  try {
    key = secretFile(dataDir / "accounts.key", 32);
  } catch (const std::exception& e) {
    fatal(std::string("clé de chiffrement : ") + e.what());
  }

  // 10. Holding the lock, no other launcher runs here: a running.port left behind is stale.
  const auto runningPortFile = dataDir / "running.port";

  // 11-13. The listener, and where a second start will find it.
  Listener listener{};
  try {
    listener = listenFrom(wantedPort, !options.portGiven);
  } catch (const std::exception& e) {
    fatal("le port " + std::to_string(wantedPort) +
          " est occupé par un autre programme. Choisissez-en un autre avec --port, ou dans Paramètres une fois "
          "lancé : " +
          e.what());
  }
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);
  if (listener.port != wantedPort)
    logf("le port {} est occupé par un autre programme : utilisation du port {} à la place", wantedPort,
         listener.port);
  try {
    writeFileAtomic(runningPortFile, std::to_string(listener.port), 0600);
  } catch (const std::exception&) {
    // A second start will not find this instance; nothing else depends on the file.
  }

  // 14. The engine.
  Engine engine(dataDir, key);
  engine.start(engineSource);

  // 15-18. Quit trigger, endpoints, front door, server.
  asio::io_context mainLoop(1);
  auto quit = std::make_shared<QuitTrigger>([&mainLoop] { mainLoop.stop(); });
  AppState app(dataDir, prefs, listener.port, wantedPort, setAutostart);
  FrontDoor door(address, sessionKey, engine, quit, app, WebFiles(WebFiles::embedded()));
  HttpServer server(
      listener, door,
      [quit](const std::string& error) {
        logf("serveur : {}", error);
        quit->pull();
      },
      std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  server.start();

  // 19-20.
  logf("{} démarré sur http://{} (données : {})", "BrindlemarkMail", address, dataDir.string());
  if (!noBrowser) openUI(openingAddress(sessionKey, listener.port), prefs.appWindow);
  printAddress(sessionKey, listener.port);
  // The icon's choices come from its own thread: they run on the main loop, beside everything else.
  auto icon = platform::showNotificationIcon(
      [&] {
        asio::post(mainLoop, [&] { openUI(openingAddress(sessionKey, listener.port), loadPrefs(app.prefsPath()).appWindow); });
      },
      [&] { asio::post(mainLoop, [quit] { quit->pull(); }); });

  // 21. Wait for an interrupt, a termination request or the quit trigger.
  asio::signal_set signals(mainLoop);
  for (int sig : platform::quitSignals()) signals.add(sig);
  signals.async_wait([quit](boost::system::error_code ec, int) {
    if (!ec) quit->pull();
  });
  mainLoop.run();
  icon.reset();

  // The orderly end.
  server.shutdown(SHUTDOWN_DEADLINE);
  engine.stop();
  logMessage("arrêté");
  removeQuietly(runningPortFile);
  closeLogFile();
  return 0;
}

}  // namespace bm::launcher
