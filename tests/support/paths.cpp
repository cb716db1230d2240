/*
 * Returns directories fixed as macros when this file is compiled.
 */
#include "support/paths.h"

namespace bm::test {

std::string sourceDir() { return BM_SOURCE_DIR; }
std::string fixturesDir() { return BM_FIXTURES_DIR; }
std::string buildDir() { return BM_BUILD_DIR; }

}  // namespace bm::test
