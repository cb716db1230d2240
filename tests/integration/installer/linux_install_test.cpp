// The installer and its uninstaller for the current user on Linux, in a throw-away home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace bm;
using namespace std::chrono_literals;

namespace {

struct Home {
  test::TempDir tmp;
  fs::path home{tmp.path()};
  fs::path program = home / ".local/share/brindlemarkmail";
  fs::path menuEntry = home / ".local/share/applications/brindlemarkmail.desktop";
  fs::path desktop = home / "Bureau";  // named by xdg-user-dir, not the default ~/Desktop
  fs::path data = home / ".config/brindlemarkmail";
  fs::path bin = home / "bin";

  Home() {
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
    fs::create_directories(data / "data");
    writeFileAtomic(data / "accounts.key", "k");
    fs::create_directories(bin);
  }

  // A zenity that records what it was asked, says Yes to removing the program and `yes`
  // to removing the data.
  void answerDataQuestion(bool yes) {
    std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (home / "asked").string()
                                  << "'\ncase \"$*\" in *Supprimer*) exit " << (yes ? 0 : 1) << ";; esac\nexit 0\n";
    fs::permissions(bin / "zenity", fs::perms(0755));
  }

  int run(const std::string& program, std::vector<std::string> args, bool display = false) {
    args.insert(args.begin(), program);
    test::Process::Options options;
    options.args = args;
    options.env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
    options.unsetEnv = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA", "WAYLAND_DISPLAY", "DISPLAY"};
    if (display) options.env["DISPLAY"] = ":99";
    options.stdinPipe = false;
    test::Process process(options);
    auto status = process.wait(60s);
    EXPECT_TRUE(status.has_value()) << "did not end";
    return status.value_or(-1);
  }
};

}  // namespace

TEST(LinuxInstaller, SilentInstallThenSilentUninstallKeepsTheData) {
  Home h;
  EXPECT_EQ(h.run(test::builtProgram("installer/BrindlemarkMail-Setup"), {"--silent"}), 0);
  for (const char* name : {"BrindlemarkMail", "LISEZMOI.txt", "LICENSE", "THIRD-PARTY-NOTICES.txt", "Uninstall"})
    EXPECT_TRUE(fs::is_regular_file(h.program / name)) << name;
  EXPECT_TRUE(fs::status(h.program / "BrindlemarkMail").permissions() == fs::perms(0755));
  auto entry = readFile(h.menuEntry).value_or("");
  EXPECT_NE(entry.find("Exec=\"" + (h.program / "BrindlemarkMail").string() + "\""), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(h.desktop / "brindlemarkmail.desktop"));
  EXPECT_EQ(readFile(h.data / "accounts.key").value_or(""), "k");
  EXPECT_FALSE(fs::exists(h.data / "setup-ai.flag"));

  // Started at login by the user's choice: that goes with the program, or it points to nothing.
  const fs::path autostart = h.home / ".config/autostart/BrindlemarkMail.desktop";
  fs::create_directories(autostart.parent_path());
  writeFileAtomic(autostart, "[Desktop Entry]\nExec=\"" + (h.program / "BrindlemarkMail").string() + "\" --no-browser\n");

  EXPECT_EQ(h.run((h.program / "Uninstall").string(), {"/S"}), 0);
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(h.program));
  EXPECT_FALSE(fs::exists(h.menuEntry));
  EXPECT_FALSE(fs::exists(h.desktop / "brindlemarkmail.desktop"));
  EXPECT_EQ(readFile(h.data / "accounts.key").value_or(""), "k");
}

// The uninstaller asks before it removes the user's data; the answer decides.
TEST(LinuxInstaller, UninstallAsksAboutTheData) {
  for (bool yes : {true, false}) {
    Home h;
    ASSERT_EQ(h.run(test::builtProgram("installer/BrindlemarkMail-Setup"), {"/S"}), 0);
    h.answerDataQuestion(yes);
    EXPECT_EQ(h.run(test::builtProgram("installer/BrindlemarkMail-Setup"), {"--uninstall"}, true), 0);
    EXPECT_FALSE(fs::exists(h.program));
    EXPECT_EQ(fs::exists(h.data / "accounts.key"), !yes);
    auto asked = readFile(h.home / "asked").value_or("");
    EXPECT_NE(asked.find("Supprimer aussi vos données"), std::string::npos) << asked;
    EXPECT_NE(asked.find(h.data.string()), std::string::npos) << asked;
  }
}

// Installing over a running copy ends it first, then replaces its files.
TEST(LinuxInstaller, InstallOverARunningCopyEndsIt) {
  Home h;
  ASSERT_EQ(h.run(test::builtProgram("installer/BrindlemarkMail-Setup"), {"/S"}), 0);
  test::Process::Options options;
  options.args = {(h.program / "BrindlemarkMail").string(), "--no-browser", "--port",
                  std::to_string(test::freePort()), "--data", (h.home / "running").string()};
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "APPDATA"};
  test::Process running(options);
  for (int i = 0; i < 300 && !fs::exists(h.home / "running" / "running.port"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(h.home / "running" / "running.port")) << running.err();
  EXPECT_EQ(h.run(test::builtProgram("installer/BrindlemarkMail-Setup"), {"/S"}), 0);
  EXPECT_TRUE(running.wait(10s).has_value());
  EXPECT_TRUE(fs::is_regular_file(h.program / "BrindlemarkMail"));
}
