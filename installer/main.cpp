// BrindlemarkMail-Setup: installs the program for the current user; as Uninstall, removes it.
#include "common/platform/facilities.h"
#include "installer/payload.h"
#include "installer/setup.h"

int main(int argc, char** argv) {
  using namespace bm;
  const auto self = platform::executablePath();
  const auto mode = installer::parseMode(self, platform::programArguments(argc, argv));
  const auto places = platform::installPlaces();
  if (mode.uninstall) installer::uninstall(mode.silent, places);
  else installer::install(mode.silent, installer::payloadArchive(), places, self, BM_VERSION);
  // Always status 0: every failure has been shown in a box.
  return 0;
}
