// The Win32 window's console view over a real EDIT control: blocks from the
// main thread and from other threads land whole and in order, each line
// ended by CR LF; the main thread's own appends carry out the others'
// hand-offs while they wait for the console lock; the view is kept at its
// bottom and the operator's selection where it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/TextRules.h"
#include "shell/ConsoleLog.h"
#include "shell/win32/Win32ConsoleView.h"
#include "tests/Watchdog.h"

namespace shell {
namespace {

using testing_support::Watchdog;

// A hidden window holding an EDIT control, as the main window holds the
// console; its procedure passes the view's messages on.
class ConsoleWindow {
 public:
  explicit ConsoleWindow(size_t maxLines = 0) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ConsoleWindow::Proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Win32ConsoleViewTest";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 640, 400, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (window_ == nullptr) return;
    edit_ = ::CreateWindowExW(
        0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
        0, 0, 600, 300, window_, nullptr, wc.hInstance, nullptr);
    if (edit_ == nullptr) return;
    view_ = std::make_unique<Win32ConsoleView>(edit_, window_, maxLines);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view_.get()));
  }
  ~ConsoleWindow() {
    if (window_ != nullptr) ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    view_.reset();
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  bool Usable() const { return view_ != nullptr; }
  Win32ConsoleView& View() { return *view_; }
  HWND Edit() const { return edit_; }

  std::wstring Text() const {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(edit_)) + 1, L'\0');
    text.resize(static_cast<size_t>(::GetWindowTextW(edit_, text.data(), static_cast<int>(text.size()))));
    return text;
  }
  // Handles the messages waiting now.
  static void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* view = reinterpret_cast<Win32ConsoleView*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (view != nullptr && message == Win32ConsoleView::kHandOffMessage) {
      view->Drain();
      return 0;
    }
    if (view != nullptr && message == WM_TIMER && wParam == Win32ConsoleView::kRepaintTimer) {
      view->Repaint();
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  HWND window_ = nullptr;
  HWND edit_ = nullptr;
  std::unique_ptr<Win32ConsoleView> view_;
};

#define REQUIRE_WINDOW(w) \
  if (!(w).Usable()) GTEST_SKIP() << "no window can be made here (no display?)"

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

TEST(Win32ConsoleView, ControlTextOfBlocks) {
  static const struct {
    const char* label;
    idx::TextList lines;
    std::wstring text;
  } cases[] = {
      {"one empty line", idx::TextList{u""}, L"\r\n"},
      {"lines in order", idx::TextList{u"启动侦听...", u"b"}, L"启动侦听...\r\nb\r\n"},
      {"a NUL would end the text", idx::TextList{std::u16string{u'a', u'\0', u'b'}},
       L"a\xFFFD"
       L"b\r\n"},
      {"no lines", idx::TextList{}, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlText(c.lines), c.text) << c.label;
}

TEST(Win32ConsoleView, BlocksFromEveryThreadStayWholeAndInOrder) {
  ConsoleWindow window;
  REQUIRE_WINDOW(window);
  constexpr int kThreads = 6;  // and the main thread
  constexpr int kBlocks = 150;
  constexpr int kLines = 4;
  const auto block = [](int thread, int b) {
    idx::TextList lines;
    for (int l = 0; l < kLines; ++l) {
      char line[64];
      std::snprintf(line, sizeof line, "t%d b%d l%d", thread, b, l);
      lines.Add(idx::FromUtf8(line));
    }
    return lines;
  };
  ConsoleLog console(window.View());
  {
    Watchdog watchdog("appends from the main thread and others");
    std::atomic<int> running{kThreads};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int b = 0; b < kBlocks; ++b) console.Append(block(t, b));
        --running;
      });
    }
    // The main thread appends without handling messages: waiting for the
    // lock, it must carry out the hand-offs of the thread holding it.
    for (int b = 0; b < kBlocks; ++b) console.Append(block(kThreads, b));
    while (running > 0) {
      ConsoleWindow::Pump();
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }
  const std::wstring text = window.Text();
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
  std::map<int, int> next;
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); lines += kLines) {
    int thread = -1;
    int b = -1;
    for (int l = 0; l < kLines; ++l) {
      const size_t end = text.find(L"\r\n", at);
      ASSERT_NE(end, std::wstring::npos);
      const std::string line = idx::ToUtf8(std::u16string(text.begin() + at, text.begin() + end));
      if (l == 0) {
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d b%d", &thread, &b), 2) << line;
        ASSERT_EQ(b, next[thread]) << "thread " << thread << " out of order";
        ++next[thread];
      }
      ASSERT_EQ(line, idx::ToUtf8(block(thread, b).Lines()[l])) << "block broken up at line " << lines + l;
      at = end + 2;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>((kThreads + 1) * kBlocks * kLines));
}

TEST(Win32ConsoleView, KeepsTheLastLineInSightAndTheOperatorsSelection) {
  ConsoleWindow window;
  REQUIRE_WINDOW(window);
  ConsoleLog console(window.View());
  console.Append(idx::TextList{u"first line"});
  ::SendMessageW(window.Edit(), EM_SETSEL, 0, 5);  // the operator selects "first"
  for (int i = 0; i < 200; ++i) console.Append(idx::TextList{u"line " + idx::FromUtf8(std::to_string(i))});
  window.View().Repaint();  // as the repaint timer would
  DWORD start = 0;
  DWORD end = 0;
  ::SendMessageW(window.Edit(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 5u);
  // 202 lines (the last one empty) cannot fit 300 pixels: the view has
  // scrolled, down to its end.
  const LRESULT first = ::SendMessageW(window.Edit(), EM_GETFIRSTVISIBLELINE, 0, 0);
  const LRESULT count = ::SendMessageW(window.Edit(), EM_GETLINECOUNT, 0, 0);
  EXPECT_EQ(count, 202);
  EXPECT_GT(first, 150);
  EXPECT_EQ(window.Text().substr(0, 12), W(u"first line\r\n"));
}

TEST(Win32ConsoleView, KeepsTheNewestLinesAndTheSelectionOnItsText) {
  ConsoleWindow window(3);
  REQUIRE_WINDOW(window);
  ConsoleLog console(window.View());
  console.Append(idx::TextList{u"a", u"b", u"c"});
  ::SendMessageW(window.Edit(), EM_SETSEL, 3, 4);  // the operator selects "b"
  console.Append(idx::TextList{u"d"});
  EXPECT_EQ(window.Text(), W(u"b\r\nc\r\nd\r\n"));
  DWORD start = 0;
  DWORD end = 0;
  ::SendMessageW(window.Edit(), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 1u);
  console.Append(idx::TextList{u"e", u"f", u"g", u"h"});
  EXPECT_EQ(window.Text(), W(u"f\r\ng\r\nh\r\n"));
}

}  // namespace
}  // namespace shell
