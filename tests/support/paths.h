#pragma once
// Where this checkout's sources, test fixtures and built programs are. Only paths.cpp is built
// with them: a clone elsewhere then rebuilds that one file, and every other file can come from
// the compiler cache another clone filled.
#include <string>

namespace bm::test {

std::string sourceDir();
std::string fixturesDir();
std::string buildDir();

}  // namespace bm::test
