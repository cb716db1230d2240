// Stands in for the browser the launcher opens under Wine: appends the arguments it was given, as
// Windows hands them over, one a line, to opened.txt beside itself, and ends.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 1;
  std::wstring record(self, n);
  record = record.substr(0, record.find_last_of(L'\\') + 1) + L"opened.txt";
  FILE* out = _wfopen(record.c_str(), L"a");
  if (!out) return 1;
  for (int i = 1; i < argc; ++i) fwprintf(out, L"%ls\n", argv[i]);
  return fclose(out) == 0 ? 0 : 1;
}
