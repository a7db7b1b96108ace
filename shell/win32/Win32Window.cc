#include "shell/win32/Win32Window.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Error.h"
#include "index/TextRules.h"
#include "shell/IndexServer.h"
#include "shell/StopSignals.h"
#include "shell/win32/Win32ConsoleView.h"

namespace shell {
namespace {

constexpr wchar_t kWindowClass[] = L"IndexServerWindow";
constexpr wchar_t kCaption[] = L"Quendrix索引服务器";
constexpr int kClientWidth = 1189;
constexpr int kClientHeight = 536;
constexpr int kExitButtonId = 100;  // not IDOK: Enter in the console must not click it
constexpr int kConsoleId = 101;
// Posted by the console control handler: a stop was asked for.
constexpr UINT kStopRequestMessage = WM_APP + 2;

std::wstring Wide(const std::string& utf8) {
  const std::u16string text = idx::FromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "indexserver";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return idx::ToUtf8(std::u16string(path.begin(), path.end()));
}

struct FontDeleter {
  void operator()(HFONT font) const { ::DeleteObject(font); }
};

// The main window: owns the controls, the console view and the server, and
// carries the start-up and shutdown sequences.
class Win32MainWindow {
 public:
  // `stopSignals` must outlive the window: its stop requests close it.
  Win32MainWindow(const Options& options, const idx::CodePage& ansi, std::wstring title,
                  StopSignals& stopSignals);
  ~Win32MainWindow();
  Win32MainWindow(const Win32MainWindow&) = delete;
  Win32MainWindow& operator=(const Win32MainWindow&) = delete;

  HWND Handle() const { return window_; }
  // The start-up sequence; an error is shown in the stop box. Returns
  // whether a stop was asked for while the box was open.
  bool Start(const std::function<void()>& loaded);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK ConsoleProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // The shutdown sequence; on success the window is destroyed.
  void Close();
  void ShowError(const char* message);

  const std::wstring title_;
  StopSignals& stopSignals_;
  std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter> font_;
  HWND window_ = nullptr;
  HWND console_ = nullptr;
  HWND exitButton_ = nullptr;
  WNDPROC editProc_ = nullptr;
  int boxesOpen_ = 0;            // stop boxes being shown
  bool closeRequested_ = false;  // a stop came while a box was open
  std::unique_ptr<Win32ConsoleView> view_;
  std::unique_ptr<IndexServer> server_;  // after view_: stopped and destroyed first
};

Win32MainWindow::Win32MainWindow(const Options& options, const idx::CodePage& ansi, std::wstring title,
                                 StopSignals& stopSignals)
    : title_(std::move(title)), stopSignals_(stopSignals) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Win32MainWindow::WindowProc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&wc)) {
    throw idx::Error("RegisterClassEx failed with error " + std::to_string(::GetLastError()));
  }
  constexpr DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  constexpr DWORD exStyle = WS_EX_APPWINDOW;
  RECT frame{0, 0, kClientWidth, kClientHeight};
  ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  window_ = ::CreateWindowExW(exStyle, kWindowClass, kCaption, style, 0, 0, frame.right - frame.left,
                              frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    throw idx::Error("CreateWindowEx failed with error " + std::to_string(::GetLastError()));
  }
  font_.reset(::CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Tahoma"));
  console_ =
      ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                        WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL |
                            ES_AUTOHSCROLL | ES_NOHIDESEL,
                        8, 8, 1173, 481, window_, reinterpret_cast<HMENU>(kConsoleId), instance, nullptr);
  exitButton_ =
      ::CreateWindowExW(0, L"BUTTON", L"退出", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 1106, 503,
                        75, 25, window_, reinterpret_cast<HMENU>(kExitButtonId), instance, nullptr);
  if (console_ == nullptr || exitButton_ == nullptr) {
    throw idx::Error("CreateWindowEx failed with error " + std::to_string(::GetLastError()));
  }
  for (HWND control : {window_, console_, exitButton_}) {
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  }
  // Enter is not taken as text: the console's own procedure never sees it.
  ::SetWindowLongPtrW(console_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  editProc_ = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(console_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32MainWindow::ConsoleProc)));
  view_ = std::make_unique<Win32ConsoleView>(console_, window_, static_cast<size_t>(options.consoleLines));
  server_ = std::make_unique<IndexServer>(options, ansi, *view_);
}

Win32MainWindow::~Win32MainWindow() {
  // Connection threads may still be handing blocks to the view: keep
  // carrying them out until every thread has ended.
  try {
    if (server_) server_->Stop([this] { view_->Drain(); });
  } catch (const std::exception&) {
    // Nothing is left to show it on; the server's own destructor stops
    // whatever still runs.
  }
  server_.reset();
  view_.reset();
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
  ::UnregisterClassW(kWindowClass, ::GetModuleHandleW(nullptr));
}

bool Win32MainWindow::Start(const std::function<void()>& loaded) {
  server_->StartShowingErrors(loaded, [this](const char* message) { ShowError(message); });
  return closeRequested_;
}

void Win32MainWindow::Close() {
  try {
    server_->Stop([this] { view_->Drain(); });
  } catch (const std::exception& e) {
    ShowError(e.what());
    return;
  }
  ::DestroyWindow(window_);
}

void Win32MainWindow::ShowError(const char* message) {
  const std::wstring text = Wide(ErrorBoxText(message));
  ++boxesOpen_;
  ::MessageBoxW(::IsWindowVisible(window_) ? window_ : nullptr, text.c_str(), title_.c_str(),
                MB_OK | MB_ICONSTOP);
  --boxesOpen_;
}

// Dismisses the stop boxes this thread shows, as their OK would.
BOOL CALLBACK DismissBox(HWND window, LPARAM) {
  wchar_t name[16] = {};
  if (::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770") {
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  }
  return TRUE;
}

LRESULT Win32MainWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case Win32ConsoleView::kHandOffMessage:
      if (view_) view_->Drain();
      return 0;
    case WM_TIMER:
      if (wParam == Win32ConsoleView::kRepaintTimer && view_) {
        view_->Repaint();
        return 0;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wParam) == kExitButtonId && HIWORD(wParam) == BN_CLICKED) {
        ::SendMessageW(window_, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case kStopRequestMessage:
      if (!stopSignals_.TakeStopRequest()) return 0;
      if (boxesOpen_ > 0) {
        closeRequested_ = true;
        ::EnumThreadWindows(::GetCurrentThreadId(), &DismissBox, 0);
        return 0;
      }
      ::SendMessageW(window_, WM_CLOSE, 0, 0);
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wParam, lParam);
}

LRESULT CALLBACK Win32MainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* mainWindow =
        static_cast<Win32MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    mainWindow->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(mainWindow));
  }
  auto* mainWindow = reinterpret_cast<Win32MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (mainWindow == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    mainWindow->window_ = nullptr;
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  return mainWindow->OnMessage(message, wParam, lParam);
}

LRESULT CALLBACK Win32MainWindow::ConsoleProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* mainWindow = reinterpret_cast<Win32MainWindow*>(::GetWindowLongPtrW(edit, GWLP_USERDATA));
  if ((message == WM_KEYDOWN || message == WM_CHAR) && wParam == VK_RETURN) return 0;
  return ::CallWindowProcW(mainWindow->editProc_, edit, message, wParam, lParam);
}

// A console that only this process uses was made for it (the program was
// started from Explorer): the window needs none.
void GiveUpOwnConsole() {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}

}  // namespace

int RunWin32Window(const Options& options, const idx::CodePage& ansi) {
  GiveUpOwnConsole();
  std::atomic<HWND> target{nullptr};
  StopSignals stopSignals([&] {
    if (const HWND window = target.load()) ::PostMessageW(window, kStopRequestMessage, 0, 0);
  });
  const std::wstring title = Wide(ApplicationTitle(ExecutablePath()));
  Win32MainWindow mainWindow(options, ansi, title, stopSignals);
  target = mainWindow.Handle();
  // A signal while the catalogs load ends the process at once.
  if (mainWindow.Start([&] { stopSignals.ServicesStarting(); })) {
    ::SendMessageW(mainWindow.Handle(), WM_CLOSE, 0, 0);  // stopped while the error box was open
  } else {
    ::ShowWindow(mainWindow.Handle(), SW_SHOWNORMAL);
    ::UpdateWindow(mainWindow.Handle());
  }
  MSG msg;
  int status = 0;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      status = static_cast<int>(msg.wParam);
      break;
    }
    if (got == -1) break;
    if (mainWindow.Handle() != nullptr && ::IsDialogMessageW(mainWindow.Handle(), &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  target = nullptr;
  return status;
}

bool HasWindow() { return true; }

bool RunWindow(int argc, char** argv, const Options& options, const idx::CodePage& ansi, int& status) {
  try {
    status = RunWin32Window(options, ansi);
  } catch (const std::exception& e) {  // no window could be made
    const std::string program = argc > 0 ? argv[0] : "indexserver";
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    status = 1;
  }
  return true;
}

}  // namespace shell
