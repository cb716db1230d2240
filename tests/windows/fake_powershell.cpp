// Stands in for powershell.exe under Wine, which has none: runs the one script the installer
// sends ("$s=(New-Object -ComObject WScript.Shell).CreateShortcut('<lnk>');$s.TargetPath='<exe>';...")
// through the shell's own link object, so the .lnk is a real one. Anything else fails with status 1,
// and so does every script when FAKE_POWERSHELL_BLOCKED is set.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// The single-quoted text that follows `key` in the script ('' inside is one quote).
bool quotedAfter(const std::wstring& script, const std::wstring& key, std::wstring& out) {
  size_t at = script.find(key);
  if (at == std::wstring::npos) return false;
  size_t i = at + key.size();
  if (i >= script.size() || script[i] != L'\'') return false;
  out.clear();
  for (++i; i < script.size(); ++i) {
    if (script[i] == L'\'') {
      if (i + 1 < script.size() && script[i + 1] == L'\'') {
        out += L'\'';
        ++i;
        continue;
      }
      return true;
    }
    out += script[i];
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // As on a machine whose policy forbids scripts: a refusal on the error output, status 1.
  if (_wgetenv(L"FAKE_POWERSHELL_BLOCKED")) {
    std::fputs("Execution of scripts is disabled on this system (policy).\n", stderr);
    return 1;
  }
  std::wstring script;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::wstring(argv[i]) == L"-Command") script = argv[i + 1];
  std::wstring link, target, workDir, icon, description;
  if (!quotedAfter(script, L"CreateShortcut(", link) || !quotedAfter(script, L"$s.TargetPath=", target) ||
      !quotedAfter(script, L"$s.WorkingDirectory=", workDir) || !quotedAfter(script, L"$s.IconLocation=", icon) ||
      !quotedAfter(script, L"$s.Description=", description) || script.find(L"$s.Save()") == std::wstring::npos) {
    std::fwprintf(stderr, L"fake powershell: unexpected script: %ls\n", script.c_str());
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* shell = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell));
  if (FAILED(hr)) return 1;
  shell->SetPath(target.c_str());
  shell->SetWorkingDirectory(workDir.c_str());
  shell->SetIconLocation(icon.c_str(), 0);
  shell->SetDescription(description.c_str());
  IPersistFile* file = nullptr;
  hr = shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) hr = file->Save(link.c_str(), TRUE);
  if (file) file->Release();
  shell->Release();
  if (FAILED(hr)) {
    std::fwprintf(stderr, L"fake powershell: cannot save %ls\n", link.c_str());
    return 1;
  }
  return 0;
}
