// BrindlemarkMail: the program the user starts.
#include "launcher/engine_image.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return bm::launcher::runLauncher(args, {bm::launcher::engineImage(), {}});
}
