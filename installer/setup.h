#pragma once
// The installer's two modes: installing for the current user, and removing again.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/install.h"

namespace bm::installer {

struct Mode {
  bool uninstall = false;
  bool silent = false;
};
// "/s" or "--silent" and "/uninstall" or "--uninstall" in any case; a program file name holding
// "uninstall" also uninstalls (the copy in the install folder).
Mode parseMode(const std::filesystem::path& program, const std::vector<std::string>& args);

// Text written with hard line ends, as a box that wraps it itself should get it: the lines of a
// paragraph joined by spaces, paragraphs apart by one blank line, each numbered item on its line.
std::string flowingParagraphs(std::string_view text);

// Installs `archive`: unpacked beside the install folder first, then moved in, so a failure half-way
// leaves an earlier installation whole and a new one absent. The user's data is never touched,
// but for the local-model marker the user asks for.
void install(bool silent, std::string_view archive, const platform::InstallPlaces& places,
             const std::filesystem::path& self, const std::string& version);

void uninstall(bool silent, const platform::InstallPlaces& places);

}  // namespace bm::installer
