#include <io.h>
#include <pthread.h>
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "index/TextRules.h"
#include "shell/StdoutView.h"

namespace shell {

struct StdoutView::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;  // the caller's; never closed here
  bool console = false;                  // written as UTF-16 with WriteConsoleW
  bool threaded = false;                 // a pipe or console: written by `writer`

  // One append's text, until written.
  struct Item {
    std::string text;
    bool done = false;  // guarded by mu: written, or lost with the output
  };

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Item>> queued;     // guarded by mu: not yet taken by the writer
  bool writing = false;                         // guarded by mu: the writer is inside a write
  std::chrono::steady_clock::time_point began;  // guarded by mu: when that write began
  bool stopWaiting = false;                     // guarded by mu
  bool quit = false;                            // guarded by mu: the writer is to end

  // Writes all of `text`; returns false once the output has failed (the
  // rest is lost). Any thread, one at a time.
  bool WriteAll(const std::string& text) const {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    if (console) {
      const std::u16string wide = idx::FromUtf8(text);
      for (size_t at = 0; at < wide.size();) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 1 << 14));
        if (!::WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(wide.data()) + at, size, &written,
                             nullptr) ||
            written == 0) {
          return false;
        }
        at += written;
      }
      return true;
    }
    for (size_t at = 0; at < text.size();) {
      DWORD written = 0;
      const DWORD size = static_cast<DWORD>(std::min<size_t>(text.size() - at, 1 << 30));
      if (!::WriteFile(handle, text.data() + at, size, &written, nullptr)) return false;
      at += written;
    }
    return true;
  }

  // The writing thread: takes whatever is queued and writes it in one go,
  // until told to quit.
  void Run() {
    std::unique_lock lock(mu);
    bool failed = false;
    for (;;) {
      changed.wait(lock, [&] { return quit || !queued.empty(); });
      if (quit) return;
      std::deque<std::shared_ptr<Item>> batch;
      batch.swap(queued);
      writing = true;
      began = std::chrono::steady_clock::now();
      lock.unlock();
      std::string text;
      for (const auto& item : batch) text += item->text;
      if (!failed) failed = !WriteAll(text);  // a console that is gone loses the rest
      lock.lock();
      writing = false;
      for (const auto& item : batch) item->done = true;
      changed.notify_all();
    }
  }

  std::thread writer;

  // Writes `text`, made of blocks that end at the offsets `ends`, as
  // ShowBlocks promises; `shown` counts the blocks written whole.
  void Write(std::string text, std::span<const size_t> ends, size_t& shown);
};

StdoutView::StdoutView(int fd, bool /*reopen*/) : impl_(std::make_shared<Impl>()) {
  Impl& out = *impl_;
  out.handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (out.handle == INVALID_HANDLE_VALUE || out.handle == nullptr) return;  // the blocks are lost
  DWORD mode = 0;
  out.console = ::GetConsoleMode(out.handle, &mode) != 0;
  out.threaded = out.console || ::GetFileType(out.handle) != FILE_TYPE_DISK;
  if (!out.threaded) return;
  // The thread shares the state, so that it may outlive the view.
  std::shared_ptr<Impl> shared = impl_;
  out.writer = std::thread([shared] { shared->Run(); });
}

StdoutView::~StdoutView() {
  Impl& out = *impl_;
  if (!out.writer.joinable()) return;
  bool stuck;
  {
    std::lock_guard lock(out.mu);
    out.quit = true;
    stuck = out.writing;
  }
  out.changed.notify_all();
  if (stuck && !::CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(out.writer.native_handle())))) {
    // The write waits for a reader that may never come and cannot be
    // cancelled: the thread ends with the process; it holds the state.
    out.writer.detach();
    return;
  }
  out.writer.join();
}

namespace {

// Appends the console form of `lines`, each line followed by CR LF.
void AppendBlockText(const idx::TextList& lines, std::string& text) {
  for (const auto& line : lines.Lines()) {
    AppendConsoleText(line, text);
    text += "\r\n";
  }
}

}  // namespace

void StdoutView::ShowBlock(const idx::TextList& lines) {
  std::string text;
  AppendBlockText(lines, text);
  const size_t end = text.size();
  size_t shown = 0;
  impl_->Write(std::move(text), std::span(&end, 1), shown);
}

void StdoutView::ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) {
  std::string text;
  std::vector<size_t> ends(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    AppendBlockText(*blocks[i], text);
    ends[i] = text.size();
  }
  impl_->Write(std::move(text), ends, shown);
}

void StdoutView::StopWaiting() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopWaiting = true;
  }
  impl_->changed.notify_all();
}

void StdoutView::Impl::Write(std::string text, std::span<const size_t> ends, size_t& shown) {
  Impl& out = *this;
  if (!out.threaded) {
    out.WriteAll(text);  // a file that fails loses the blocks
    shown = ends.size();
    return;
  }
  auto item = std::make_shared<Impl::Item>();
  item->text = std::move(text);
  std::unique_lock lock(out.mu);
  out.queued.push_back(item);
  out.changed.notify_all();
  const auto stalled = [&] {
    return out.stopWaiting && out.writing && std::chrono::steady_clock::now() - out.began >= kStall;
  };
  while (!item->done && !stalled()) {
    if (out.stopWaiting) {
      out.changed.wait_for(lock, kStall / 4);
    } else {
      out.changed.wait(lock);
    }
  }
  if (item->done) {
    shown = ends.size();
    return;
  }
  // Not yet taken by the writer: it goes with this failure. Taken, it may
  // still be written, whole, should the output take it after all.
  std::erase(out.queued, item);
  shown = 0;
  throw idx::Error("Console output abandoned: the server is stopping");
}

}  // namespace shell
