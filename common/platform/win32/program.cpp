#include "common/platform/program.h"

#include <windows.h>

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>

#include <algorithm>
#include <system_error>

#include "common/platform/win32/text.h"

namespace bm::platform {

namespace bp = boost::process::v2;

namespace {

// The command interpreter reads ( ) % ! ^ " < > & | and the like as its own: each gets a caret.
std::wstring escapeForInterpreter(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (wcschr(L"()%!^\"<>&|;, *?[]`", c)) out.push_back(L'^');
    out.push_back(c);
  }
  return out;
}

bool isScript(const bp::filesystem::path& program) {
  std::wstring ext = program.extension().wstring();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::towlower);
  return ext == L".cmd" || ext == L".bat";
}

// Replaces the command line that the launcher built, hides the console window and sets the
// environment (a block of NUL-terminated "KEY=value" entries ending with an empty one).
struct InterpreterLine {
  std::wstring line;
  std::vector<wchar_t> environment;
  // The launcher takes an initializer only when this returns its own error type.
  bp::error_code on_setup(bp::windows::default_launcher& launcher, const bp::filesystem::path&,
                          std::wstring& commandLine) {
    commandLine = line;
    launcher.creation_flags |= CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    launcher.environment = environment.data();
    return {};
  }
};

}  // namespace

boost::process::v2::process startProgram(boost::asio::any_io_executor executor, std::string_view name,
                                         const std::vector<std::string>& args, ProgramPipes pipes,
                                         const std::vector<std::string>& withheld) {
  auto program = bp::environment::find_executable(std::string(name));
  if (program.empty()) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));

  // A command script reads its arguments a second time, so they are escaped twice.
  const int passes = isScript(program) ? 2 : 1;
  std::wstring inner = escapeForInterpreter(quoteArgument(program.wstring(), true));
  for (const auto& arg : args) {
    std::wstring quoted = quoteArgument(widen(arg), true);
    for (int i = 0; i < passes; ++i) quoted = escapeForInterpreter(quoted);
    inner += L" " + quoted;
  }
  wchar_t comspec[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"ComSpec", comspec, MAX_PATH);
  bp::filesystem::path interpreter = n > 0 && n < MAX_PATH ? bp::filesystem::path(comspec) : bp::filesystem::path(L"C:\\Windows\\System32\\cmd.exe");
  InterpreterLine line{L"\"" + interpreter.wstring() + L"\" /d /s /c \"" + inner + L"\"", {}};

  for (const auto& kv : bp::environment::current()) {
    std::wstring key = kv.key().wstring();
    bool hide = std::any_of(withheld.begin(), withheld.end(),
                            [&](const std::string& w) { return _wcsicmp(widen(w).c_str(), key.c_str()) == 0; });
    if (hide) continue;
    std::wstring entry = kv.wstring();
    line.environment.insert(line.environment.end(), entry.begin(), entry.end());
    line.environment.push_back(L'\0');
  }
  line.environment.push_back(L'\0');
  return bp::process(executor, interpreter, std::vector<std::wstring>{}, bp::process_stdio{pipes.in, pipes.out, pipes.err},
                     line);
}

}  // namespace bm::platform
