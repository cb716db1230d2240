// The launcher for tests that need a stand-in engine (one that crashes, streams or never listens):
// it runs the program named by BM_ENGINE_PROGRAM. Built with the tests only, never shipped.
#include <cstdlib>
#include <iostream>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
  const char* program = std::getenv("BM_ENGINE_PROGRAM");
  if (!program || !*program) {
    std::cerr << "BM_ENGINE_PROGRAM manquant\n";
    return 2;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return bm::launcher::runLauncher(args, {{}, program});
}
