#include "launcher/desktop.h"

#include <functional>
#include <memory>
#include <thread>

#include "common/platform/facilities.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

namespace {

// The launcher never waits for a browser; this only collects the ended process.
void collect(std::unique_ptr<platform::Process> process, std::function<void(const platform::ExitResult&)> then = {}) {
  std::thread([process = std::shared_ptr<platform::Process>(std::move(process)), then] {
    auto result = process->wait();
    if (then) then(result);
  }).detach();
}

}  // namespace

void openUI(const std::string& address, bool appWindow) {
  if (appWindow) {
    for (const auto& candidate : platform::appWindowCandidates()) {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec) || std::filesystem::is_directory(candidate, ec)) continue;
      platform::ProcessLaunch launch;
      launch.program = candidate;
      launch.args = {"--app=" + address, "--window-size=1280,860"};
      launch.hidden = false;
      try {
        collect(platform::startProcess(launch), [address](const platform::ExitResult& result) {
          // A browser that could not show its window (no display): the user still learns where to go.
          if (!result.ok()) logf("ouverture du navigateur impossible ({}) : ouvrez {}", result.text, address);
        });
        return;
      } catch (const std::exception&) {
        // the next candidate
      }
    }
  }
  openBrowser(address);
}

void openBrowser(const std::string& address) {
  try {
    collect(platform::startProcess(platform::defaultBrowserCommand(address)), [address](const auto& result) {
      if (!result.ok()) logf("ouverture du navigateur impossible ({}) : ouvrez {}", result.text, address);
    });
  } catch (const std::exception& e) {
    logf("ouverture du navigateur impossible ({}) : ouvrez {}", e.what(), address);
  }
}

void setAutostart(bool on) { platform::setLoginStart(on, platform::executablePath()); }

}  // namespace bm::launcher
