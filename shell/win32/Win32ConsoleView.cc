#include "shell/win32/Win32ConsoleView.h"

#include <string>

#include "base/Error.h"

namespace shell {

std::wstring ControlText(const idx::TextList& lines) {
  size_t size = 0;
  for (const auto& line : lines.Lines()) size += line.size() + 2;
  std::wstring text;
  text.reserve(size);
  for (const auto& line : lines.Lines()) {
    for (const char16_t c : line) text += c == u'\0' ? L'\xFFFD' : static_cast<wchar_t>(c);
    text += L"\r\n";
  }
  return text;
}

Win32ConsoleView::Win32ConsoleView(HWND edit, HWND window, size_t maxLines)
    : edit_(edit),
      maxLines_(maxLines),
      window_(window),
      owner_(std::this_thread::get_id()),
      wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      handOff_([this] {
        ::SetEvent(wake_.get());
        ::PostMessageW(window_, kHandOffMessage, 0, 0);
      }) {
  if (!wake_) throw idx::Error("CreateEvent failed with error " + std::to_string(::GetLastError()));
  ::SendMessageW(edit_, EM_SETLIMITTEXT, 0, 0);  // no limit but the control's own
}

Win32ConsoleView::~Win32ConsoleView() {
  if (repaintPending_) ::KillTimer(window_, kRepaintTimer);
}

void Win32ConsoleView::ShowBlock(const idx::TextList& lines) { ShowText(ControlText(lines)); }

void Win32ConsoleView::ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) {
  std::wstring text;
  for (const idx::TextList* lines : blocks) text += ControlText(*lines);
  ShowText(std::move(text));
  shown = blocks.size();
}

void Win32ConsoleView::ShowText(std::wstring text) {
  // The text is put together on the calling thread; the main thread only
  // inserts it.
  if (std::this_thread::get_id() == owner_) {
    Show(text);
    return;
  }
  handOff_.HandOver(std::move(text));
}

void Win32ConsoleView::TakeLock(std::mutex& lock) {
  if (std::this_thread::get_id() != owner_) {
    lock.lock();
    return;
  }
  while (!lock.try_lock()) {
    Drain();
    // Until a hand-off arrives, or a millisecond for the holder to let go.
    ::WaitForSingleObject(wake_.get(), 1);
  }
}

void Win32ConsoleView::Drain() {
  // A block queued after the event is reset posts again and is carried out
  // by the next call.
  handOff_.Drain([this](const std::wstring& text) { Show(text); }, [this] { ::ResetEvent(wake_.get()); });
}

void Win32ConsoleView::Show(const std::wstring& text) {
  if (text.empty()) return;
  if (!repaintPending_) {
    // Suspends painting of the control until the repaint.
    ::SendMessageW(edit_, WM_SETREDRAW, FALSE, 0);
    repaintPending_ = true;
    ::SetTimer(window_, kRepaintTimer, kRepaintDelayMs, nullptr);
  }
  DWORD selStart = 0;
  DWORD selEnd = 0;
  ::SendMessageW(edit_, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  const LRESULT before = ::GetWindowTextLengthW(edit_);
  ::SendMessageW(edit_, EM_SETSEL, static_cast<WPARAM>(before), static_cast<LPARAM>(before));
  ::SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  const LRESULT after = ::GetWindowTextLengthW(edit_);
  if (static_cast<LRESULT>(selEnd) != before || selStart != selEnd) {
    ::SendMessageW(edit_, EM_SETSEL, selStart, selEnd);  // the operator's selection, as it was
  }
  if (after != before + static_cast<LRESULT>(text.size())) {
    throw idx::Error("The console cannot hold more text");
  }
  DropOldLines();
}

void Win32ConsoleView::DropOldLines() {
  if (maxLines_ == 0) return;
  // The text ends with a line end, after which the control counts one more,
  // empty line.
  const LRESULT lines = ::SendMessageW(edit_, EM_GETLINECOUNT, 0, 0) - 1;
  if (lines <= static_cast<LRESULT>(maxLines_)) return;
  const LRESULT cut = ::SendMessageW(edit_, EM_LINEINDEX, static_cast<WPARAM>(lines - maxLines_), 0);
  if (cut <= 0) return;
  DWORD selStart = 0;
  DWORD selEnd = 0;
  ::SendMessageW(edit_, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
  ::SendMessageW(edit_, EM_SETSEL, 0, static_cast<LPARAM>(cut));
  ::SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
  const auto shift = [cut](DWORD at) {
    return at > static_cast<DWORD>(cut) ? at - static_cast<DWORD>(cut) : 0;
  };
  ::SendMessageW(edit_, EM_SETSEL, shift(selStart), shift(selEnd));
}

void Win32ConsoleView::Repaint() {
  ::KillTimer(window_, kRepaintTimer);
  if (!repaintPending_) return;
  repaintPending_ = false;
  ::SendMessageW(edit_, WM_SETREDRAW, TRUE, 0);
  ::SendMessageW(edit_, WM_VSCROLL, SB_BOTTOM, 0);
  ::InvalidateRect(edit_, nullptr, TRUE);
}

}  // namespace shell
