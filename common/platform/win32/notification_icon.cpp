#include "common/platform/notification_icon.h"

#include <windows.h>
#include <shellapi.h>

#include <future>
#include <thread>

namespace bm::platform {

namespace {

constexpr UINT ICON_MESSAGE = WM_APP + 1, REMOVE_MESSAGE = WM_APP + 2;
constexpr UINT_PTR OPEN = 1, QUIT = 2;
constexpr const wchar_t* WINDOW_CLASS = L"BrindlemarkMailNotificationIcon";

class Win32NotificationIcon final : public NotificationIcon {
 public:
  Win32NotificationIcon(std::function<void()> open, std::function<void()> quit)
      : open_(std::move(open)), quit_(std::move(quit)) {}

  // Starts the icon's thread; false when its window or the icon could not be made.
  bool start() {
    std::promise<HWND> made;
    auto window = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    window_ = window.get();
    if (!window_) thread_.join();
    return window_ != nullptr;
  }

  ~Win32NotificationIcon() override {
    if (!window_) return;
    PostMessageW(window_, REMOVE_MESSAGE, 0, 0);
    thread_.join();
    if (icon_) DestroyIcon(icon_);
  }

 private:
  void run(std::promise<HWND>& made) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = WINDOW_CLASS;
    RegisterClassW(&wc);
    // Never shown; a top-level window, as the menu needs one to take the foreground.
    HWND window = CreateWindowExW(0, WINDOW_CLASS, L"Brindlemark Mail", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, this);
    if (!window) {
      made.set_value(nullptr);
      return;
    }
    // At a login start the shell may not be there yet: it says "TaskbarCreated" once it is.
    add(window);
    made.set_value(window);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  NOTIFYICONDATAW data(HWND window) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = 1;
    return nid;
  }

  bool add(HWND window) {
    NOTIFYICONDATAW nid = data(window);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = ICON_MESSAGE;
    // The program's own icon (resource 1), at the size the area wants.
    if (!icon_)
      icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    nid.hIcon = icon_ ? icon_ : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    wcscpy_s(nid.szTip, L"Brindlemark Mail");
    return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void showMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, OPEN, L"Ouvrir Brindlemark Mail");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, QUIT, L"Quitter");
    SetMenuDefaultItem(menu, OPEN, FALSE);
    POINT at;
    GetCursorPos(&at);
    // Without the foreground the menu would stay open when the user clicks elsewhere.
    SetForegroundWindow(window);
    UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    DestroyMenu(menu);
    PostMessageW(window, WM_NULL, 0, 0);
    if (chosen) choose(chosen);
  }

  void choose(UINT_PTR choice) {
    if (choice == OPEN && open_) open_();
    if (choice == QUIT && quit_) quit_();
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    if (message == WM_NCCREATE)
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
    auto* self = reinterpret_cast<Win32NotificationIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    if (message == taskbarCreated) {
      // The shell started again (after a crash of Explorer): the icon must be added anew.
      self->add(window);
      return 0;
    }
    switch (message) {
      case ICON_MESSAGE:
        switch (LOWORD(lparam)) {
          case WM_LBUTTONUP:
          case WM_LBUTTONDBLCLK:
            self->choose(OPEN);
            break;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            self->showMenu(window);
            break;
        }
        return 0;
      case WM_COMMAND:
        // The menu's choices, also as other programs (and the checks) can send them.
        self->choose(LOWORD(wparam));
        return 0;
      case WM_CLOSE:
        // Asked to close, as the session's end or taskkill ask: the program quits.
        self->choose(QUIT);
        return 0;
      case REMOVE_MESSAGE: {
        NOTIFYICONDATAW nid = self->data(window);
        Shell_NotifyIconW(NIM_DELETE, &nid);
        DestroyWindow(window);
        return 0;
      }
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  std::function<void()> open_, quit_;
  std::thread thread_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
};

}  // namespace

std::unique_ptr<NotificationIcon> showNotificationIcon(std::function<void()> open, std::function<void()> quit) {
  auto icon = std::make_unique<Win32NotificationIcon>(std::move(open), std::move(quit));
  if (!icon->start()) return nullptr;
  return icon;
}

}  // namespace bm::platform
