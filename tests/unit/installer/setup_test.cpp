/*
 * Unit tests for the installer: how the mode is chosen from the arguments and program name, how a
 * zip payload is unpacked, how the terms text is reflowed, how one entry is read, and how a whole
 * install behaves when unpacking fails part-way. A helper builds real zip archives in memory with
 * libzip, so extractArchive, readEntry and install receive the same kind of bytes a payload holds.
 * The install tests then inspect the program, menu and data folders under a temporary directory.
 * The failing cases depend on the escaping entry being refused after earlier entries were written,
 * so the order of entries in each archive matters.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "installer/payload.h"
#include "installer/setup.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace bm;

namespace {

// A zip archive in memory with these entries, in this order (a name ending in "/" is a folder).
std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // One error record serves every libzip call below and is released at the end.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close frees the source the archive was opened on, so this extra reference keeps the buffer
  // alive to read the finished archive back out of it.
  zip_source_keep(buffer);
  // ZIP_TRUNCATE starts from an empty archive, since the buffer holds no bytes yet.
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // A folder entry carries no data, so its content string is ignored.
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // With freep 0 libzip neither owns nor frees these bytes and reads them only when zip_close
    // writes the archive, so the strings must live until then; they do, because entries is held
    // for the whole call.
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    // Maximum deflate forces the extractor through real decompression instead of stored entries.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  // Writes the whole archive into the kept buffer source.
  zip_close(archive);
  // The buffer is reopened for reading, and its size is found by seeking to the end and reading
  // the position back.
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(buffer);
  // Drops the reference added by zip_source_keep, which is the last one left.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// A missing file reads as "<absent>", so one equality check both proves the file exists and shows
// a readable value when it does not.
std::string readAll(const fs::path& path) { return readFile(path).value_or("<absent>"); }

}  // namespace

// The table shows that options are read case-insensitively with "/" or "--" prefixes, that the row
// with "/silent", "-s" and "uninstall" sets neither flag, and that a program name containing
// "uninstall" in any case selects uninstall mode without arguments.
TEST(InstallerMode, ChosenFromArgumentsAndProgramName) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool uninstall, silent;
  } cases[] = {
      {"BrindlemarkMail-Setup.exe", {}, false, false},
      {"BrindlemarkMail-Setup.exe", {"/S"}, false, true},
      {"BrindlemarkMail-Setup.exe", {"--SILENT"}, false, true},
      {"BrindlemarkMail-Setup.exe", {"/Uninstall", "/s"}, true, true},
      {"BrindlemarkMail-Setup.exe", {"--uninstall"}, true, false},
      {"BrindlemarkMail-Setup.exe", {"/silent", "-s", "uninstall"}, false, false},
      {"C:/Programs/Brindlemark Mail/Uninstall.exe", {}, true, false},
      {"C:/x/MyUNINSTALLER.EXE", {"/S"}, true, true},
  };
  for (const auto& c : cases) {
    auto mode = installer::parseMode(c.program, c.args);
    EXPECT_EQ(mode.uninstall, c.uninstall) << c.program;
    EXPECT_EQ(mode.silent, c.silent) << c.program;
  }
}

// The destination has accented letters and spaces and a trailing separator, and pathFromUtf8 keeps
// the non-ASCII name intact on platforms whose native paths are not UTF-8. The folder entry comes
// before the file placed inside it.
TEST(InstallerArchive, UnpacksInOrderIntoAFolderWithAccentsAndSpaces) {
  test::TempDir tmp;
  const fs::path folder = pathFromUtf8(tmp.path() + "/Hélène Dupré/Brindlemark Mail/");
  installer::extractArchive(makeArchive({{"BrindlemarkMail", "launcher"}, {"runtime/", ""},
                                         {"runtime/NOTE.txt", "note"}, {"LISEZMOI.txt", "lisez"}}),
                            folder);
  EXPECT_EQ(readAll(folder / "BrindlemarkMail"), "launcher");
  EXPECT_EQ(readAll(folder / "runtime" / "NOTE.txt"), "note");
  EXPECT_EQ(readAll(folder / "LISEZMOI.txt"), "lisez");
}

// Each escaping name sits between a good entry and a later one. Extraction must throw with a
// message naming that entry, keep what was already written, write nothing after it, and put
// nothing in the parent folder.
TEST(InstallerArchive, StopsAtAnEntryLeadingOutsideTheFolder) {
  test::TempDir tmp;
  const fs::path folder = fs::path(tmp.path()) / "install";
  // There are three ways out of the folder: a parent step, a sub-folder step that climbs past the
  // root, and an absolute path.
  for (const char* evil : {"../evil.txt", "sub/../../evil.txt", "/tmp/evil.txt"}) {
    std::string archive = makeArchive({{"first.txt", "1"}, {evil, "x"}, {"after.txt", "2"}});
    try {
      installer::extractArchive(archive, folder);
      ADD_FAILURE() << evil << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("chemin invalide dans l'archive : ") + evil);
    }
    EXPECT_EQ(readAll(folder / "first.txt"), "1");
    EXPECT_FALSE(fs::exists(folder / "after.txt"));
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "evil.txt"));
    // Clearing the folder stops the next round's first.txt check from passing on a file left by
    // this round.
    fs::remove_all(folder);
  }
}

// The box wraps the terms to its own width: hard line ends inside a paragraph would break them
// into ragged short lines.
TEST(InstallerTerms, ParagraphsFlowAndItemsKeepTheirLines) {
  // Single line ends inside a paragraph become spaces, CRLF becomes LF, and blank-line runs and
  // leading or trailing blank lines shrink to one separator or none. A line starting with a number
  // and a dot keeps its own line, even at two digits. Its indented continuation joins it with the
  // indent removed.
  const struct {
    const char* written;
    const char* shown;
  } cases[] = {
      {"Titre\n\nUne phrase coupée\nen deux.\n", "Titre\n\nUne phrase coupée en deux."},
      {"Voici :\r\n\r\n1. Un point\r\n   qui continue.\r\n2. Un autre.\r\n10. Le dixième.\r\n",
       "Voici :\n\n1. Un point qui continue.\n2. Un autre.\n10. Le dixième."},
      {"\n\nA\n\n\n\nB\n\n", "A\n\nB"},
      {"Les 3 points\nrestent 2.5 fois\n", "Les 3 points restent 2.5 fois"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::flowingParagraphs(c.written), c.shown) << c.written;
}

// A missing entry and input that is not a zip both give an empty optional rather than an
// exception.
TEST(InstallerArchive, ReadsOneEntry) {
  std::string archive = makeArchive({{"BrindlemarkMail", "x"}, {"LICENSE", "Conditions"}});
  EXPECT_EQ(installer::readEntry(archive, "LICENSE").value_or(""), "Conditions");
  EXPECT_FALSE(installer::readEntry(archive, "absent"));
  EXPECT_FALSE(installer::readEntry("not a zip", "LICENSE"));
}

// A failure half-way through the unpacking of a second installation leaves the first one whole,
// leaves no partial folder behind, and never touches the user's data.
TEST(InstallerSetup, FailureHalfWayKeepsTheEarlierInstallation) {
  test::TempDir tmp;
  const fs::path root(tmp.path());
  // The install places are given in aggregate order; the test reads back only program, menu and
  // data.
  platform::InstallPlaces places{root / "Programs" / "Brindlemark Mail", root / "menu", root / "desktop", root / "data"};
  ensureDir(places.data);
  // The user's data file must come through every install below unchanged.
  writeFileAtomic(places.data / "accounts.key", "secret");
  const fs::path self = root / "setup";
  // The installer's own file, which a successful install copies into the program folder as
  // Uninstall.
  writeFileAtomic(self, "the installer", 0755);

  installer::install(true, makeArchive({{"BrindlemarkMail", "v1"}, {"LICENSE", "terms"}}), places, self, "1.0.0");
  ASSERT_EQ(readAll(places.program / "BrindlemarkMail"), "v1");
  EXPECT_EQ(readAll(places.program / "Uninstall"), "the installer");
  EXPECT_TRUE(fs::exists(places.menu / platform::shortcutFileName()));

  // A partial folder left by an earlier crash, and an archive refused at its second entry.
  fs::create_directories(root / "Programs" / "Brindlemark Mail.partial" / "old");
  std::string broken = makeArchive({{"BrindlemarkMail", "v2"}, {"../escape", "x"}});
  // There is no try block here: install handles the failure itself and returns, leaving the first
  // install in place.
  installer::install(true, broken, places, self, "1.0.0");
  EXPECT_EQ(readAll(places.program / "BrindlemarkMail"), "v1");
  EXPECT_FALSE(fs::exists(root / "Programs" / "Brindlemark Mail.partial"));
  EXPECT_FALSE(fs::exists(root / "Programs" / "escape"));
  EXPECT_EQ(readAll(places.data / "accounts.key"), "secret");
  // A failed install must not leave the AI setup flag that the launcher reads from the data
  // folder.
  EXPECT_FALSE(fs::exists(places.data / "setup-ai.flag"));

  // The new archive is laid over the existing folder rather than replacing it, so LICENSE from
  // version one survives.
  installer::install(true, makeArchive({{"BrindlemarkMail", "v2"}}), places, self, "1.0.0");
  EXPECT_EQ(readAll(places.program / "BrindlemarkMail"), "v2");
  EXPECT_EQ(readAll(places.program / "LICENSE"), "terms");  // files the archive lacks stay
}

// The installer path does not exist and the archive escapes at its second entry. Whatever stops
// it, nothing may be left: no program folder, no menu shortcut and no data folder.
TEST(InstallerSetup, AFreshInstallThatFailsLeavesNothing) {
  test::TempDir tmp;
  const fs::path root(tmp.path());
  platform::InstallPlaces places{root / "Programs" / "Brindlemark Mail", root / "menu", root / "desktop", root / "data"};
  installer::install(true, makeArchive({{"BrindlemarkMail", "v1"}, {"../escape", "x"}}), places, root / "absent",
                     "1.0.0");
  EXPECT_FALSE(fs::exists(places.program));
  EXPECT_FALSE(fs::exists(places.menu / platform::shortcutFileName()));
  EXPECT_FALSE(fs::exists(places.data));
}
