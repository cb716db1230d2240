#pragma once
// Showing the interface in a browser, and starting at login.
#include <string>

namespace bm::launcher {

// An application window of a Chromium-family browser when wanted and found, else the default browser.
void openUI(const std::string& address, bool appWindow);
// The system's default browser; a failure to start it is logged with the address to open by hand
// (without its one-time code, which no log holds).
void openBrowser(const std::string& address);
// Throws std::runtime_error.
void setAutostart(bool on);

}  // namespace bm::launcher
