#include "launcher/desktop.h"

#include <memory>
#include <thread>

#include "common/platform/facilities.h"
#include "launcher/log_ring.h"

namespace bm::launcher {

namespace {

// The launcher never waits for a browser; this only collects the ended process. A browser that
// ends with a failure status has often handed the address to one already open: nothing to report.
void collect(std::unique_ptr<platform::Process> process) {
  std::thread([process = std::shared_ptr<platform::Process>(std::move(process))] { process->wait(); }).detach();
}

// The address as the log may show it: without its code, which logs must never hold.
std::string withoutToken(const std::string& address) { return address.substr(0, address.find('?')); }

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
        collect(platform::startProcess(launch));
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
    collect(platform::startProcess(platform::defaultBrowserCommand(address)));
  } catch (const std::exception& e) {
    logf("ouverture du navigateur impossible ({}) : ouvrez {}", e.what(), withoutToken(address));
  }
}

void setAutostart(bool on) { platform::setLoginStart(on, platform::executablePath()); }

}  // namespace bm::launcher
