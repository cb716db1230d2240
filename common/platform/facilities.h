#pragma once
// What the programs need from the operating system, behind one interface.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace bm::platform {

// The running program's own file.
std::filesystem::path executablePath();

// The program's arguments (without its own name) in UTF-8, whatever the system's code page.
std::vector<std::string> programArguments(int argc, char** argv);

// An environment variable's value in UTF-8; nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);
// Removes a variable from our environment, so no child process inherits it.
void removeEnvironmentValue(const char* name);

// Turns the end of the user's session and a request to close the program into the quit signal,
// for a program without a console (on Windows: a hidden window that hears WM_ENDSESSION and
// WM_CLOSE; elsewhere the signals already arrive).
void watchSessionEnd();

// "windows" or "linux" (the family the program was built for).
const char* osName();
// Ending of program file names: ".exe" or nothing.
const char* executableSuffix();

// The per-user configuration folder (%AppData%, $XDG_CONFIG_HOME or ~/.config), when known.
std::optional<std::filesystem::path> userConfigDir();

// Opens a file for appending, created with mode 0600, not inherited by child processes.
// Nothing when it cannot be opened.
std::FILE* openAppend(const std::filesystem::path& path);

// An exclusive lock on a file, held until it is destroyed or the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Takes the lock at once, creating the file (0600) when needed; nothing when it is held already, by
// another process or in this one. Throws std::system_error when the file cannot be opened.
std::unique_ptr<FileLock> lockFile(const std::filesystem::path& path);

// Signals that ask the program to end (interrupt, termination, console break).
std::vector<int> quitSignals();

// A socket listening on 127.0.0.1:`port` (0: a port the system picks), able to bind again at
// once after a restart but never beside another listener. Made with the system's own calls, not
// tied to any event loop, so that the server's loop can take it. Nothing, and `error` set, when
// it cannot listen there.
struct LoopbackListener {
  std::uintptr_t handle;
  int port;
};
std::optional<LoopbackListener> listenOnLoopback(int port, std::error_code& error);

// Tells the system that a read-only memory range is no longer needed (it stays readable).
void releasePages(const void* data, std::size_t size);

// Total physical memory in bytes; 0 when the system does not say.
std::uint64_t physicalMemoryBytes();

// Checks that `file` carries a valid code signature, trusted by the system, whose signer is named
// `publisher`. Throws std::runtime_error with a French text otherwise, and always on a system
// without such signatures.
void verifyPublisher(const std::filesystem::path& file, const std::string& publisher);

// How a child process is started.
struct ProcessLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path workDir;  // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env;  // added to, or replacing, our own environment
  // Standard output and error appended to this file (created 0600); when it cannot be opened both
  // are discarded. Empty: they go where ours go.
  std::filesystem::path output;
  bool discardOutput = false;  // both discarded
  bool inputPipe = false;      // standard input is a pipe whose writing end we keep
  bool hidden = true;          // no console window, hidden show state
};

// How a process ended: "<nil>" for status 0, "exit status N", or the wait's failure.
struct ExitResult {
  int code = 0;
  std::string text = "<nil>";
  bool ok() const { return text == "<nil>"; }
};

// A started child process. Every member may be called from any thread.
class Process {
 public:
  virtual ~Process() = default;
  virtual long pid() const = 0;
  // Closes our writing end of its standard input (once; later calls do nothing).
  virtual void closeInput() = 0;
  // Blocks until it ends. Call from one thread only.
  virtual ExitResult wait() = 0;
  // True once wait() has seen the end.
  virtual bool ended() const = 0;
  // Forced termination; failures (already ended) are ignored.
  virtual void kill() = 0;
};

// Throws ProcessError: the pipe for standard input or the start itself failed.
struct ProcessError : std::runtime_error {
  enum Stage { pipe, start } stage;
  ProcessError(Stage s, const std::string& what) : std::runtime_error(what), stage(s) {}
};
std::unique_ptr<Process> startProcess(const ProcessLaunch& launch);

// Starts a tool hidden, waits for it and throws std::runtime_error("exit status N") on failure.
void runTool(const ProcessLaunch& launch);

// Browsers that can show a page as an application window, most wanted first.
std::vector<std::filesystem::path> appWindowCandidates();
// The command that opens an address in the user's default browser.
ProcessLaunch defaultBrowserCommand(const std::string& address);

// Starts (or stops starting) `program --no-browser` at the user's login. Throws std::runtime_error.
void setLoginStart(bool on, const std::filesystem::path& program);

// Message-box styles and the one answer callers rely on.
enum BoxStyle : unsigned { boxError = 16, boxQuestion = 36, boxInformation = 64 };
constexpr int boxYes = 6;
// A modal message box; returns the answer (boxYes, or anything else meaning No). Without a
// graphical box: standard error, and a question read from the terminal when there is one.
int messageBox(const std::string& title, const std::string& text, BoxStyle style);

// A modal error box titled "Brindlemark Mail" (standard error when no box can be shown).
void showErrorBox(const std::string& text);

}  // namespace bm::platform
