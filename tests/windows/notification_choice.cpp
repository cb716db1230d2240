// Picks a choice of a running launcher's notification-area menu, as the menu itself hands it
// over: notification_choice.exe open|quit. Status 0 once sent, 2 when no icon's window appears.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 1;
  const WPARAM choice = std::wcscmp(argv[1], L"open") == 0 ? 1 : std::wcscmp(argv[1], L"quit") == 0 ? 2 : 0;
  if (!choice) return 1;
  for (int i = 0; i < 120; ++i) {
    if (HWND window = FindWindowW(L"BrindlemarkMailNotificationIcon", nullptr)) {
      PostMessageW(window, WM_COMMAND, choice, 0);
      return 0;
    }
    Sleep(250);
  }
  return 2;
}
