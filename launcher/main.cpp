// BrindlemarkMail: the program the user starts.
#include "common/platform/facilities.h"
#include "launcher/engine_image.h"
#include "launcher/launcher.h"

// Watches for session end first, then runs the launcher on its embedded engine image with no
// program path.
int main(int argc, char** argv) {
  bm::platform::watchSessionEnd();
  return bm::launcher::runLauncher(bm::platform::programArguments(argc, argv), {bm::launcher::engineImage(), {}});
}
