/*
 * The constructor picks a writer from the descriptor's type, Write loops over partial writes until
 * the text is gone, and WaitForRoom polls the output beside the stop eventfd that StopWaiting
 * makes readable. ConsoleText escapes control characters before any text is written.
 */
#include "shell/StdoutView.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "index/Error.h"
#include "index/TextRules.h"

namespace shell {

std::string ConsoleText(std::u16string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t plain = 0;  // start of the run not yet converted
  auto flush = [&](size_t end) {
    if (end > plain) out += idx::ToUtf8(line.substr(plain, end - plain));
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    const bool control = (c < 0x20 && c != u'\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (!control) continue;
    flush(i);
    char esc[8];
    if (c < 0x80) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
    }
    out += esc;
    // The escaped character is skipped, so the next run starts after it.
    plain = i + 1;
  }
  flush(line.size());
  return out;
}

StdoutView::StdoutView(int fd, bool reopen) : out_(fd) {
  stop_ = idx::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.Valid()) throw idx::PosixError("eventfd", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // the writes will fail, and lose their blocks
  if (S_ISSOCK(st.st_mode)) {
    writer_ = Writer::kSocket;
    return;
  }
  // Regular files and character devices other than terminals never make a write wait.
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd))) return;
  writer_ = Writer::kPolled;
  if (!reopen) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Opening the path gives a new open file description, so O_NONBLOCK changes only the view's copy
  // and not the flags shared with other processes.
  idx::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat ownSt {};
  // Same device and inode confirm the reopened path is the same pipe or terminal.
  if (own.Valid() && ::fstat(own.Get(), &ownSt) == 0 && ownSt.st_dev == st.st_dev &&
      ownSt.st_ino == st.st_ino) {
    own_ = std::move(own);
    out_ = own_.Get();
    writer_ = Writer::kNonBlocking;
  }
}

void StdoutView::ShowBlock(const idx::TextList& lines) {
  std::string text;
  for (const auto& line : lines.Lines()) {
    text += ConsoleText(line);
    text += '\n';
  }
  Write(text);
}

void StdoutView::StopWaiting() {
  const uint64_t one = 1;
  while (::write(stop_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void StdoutView::Write(std::string_view text) {
  while (!text.empty()) {
    size_t size = text.size();
    if (writer_ == Writer::kPolled) {
      if (!WaitForRoom()) break;
      // After poll reports room, a pipe takes up to PIPE_BUF bytes without blocking.
      size = std::min<size_t>(size, PIPE_BUF);
    }
    const ssize_t w = writer_ == Writer::kSocket
                          ? ::send(out_, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(out_, text.data(), size);
    if (w >= 0) {
      text.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the console is gone
    if (!WaitForRoom()) break;
  }
  // Text remains only when WaitForRoom returned false because StopWaiting was called.
  if (!text.empty()) throw idx::Error("Console output abandoned: the server is stopping");
}

bool StdoutView::WaitForRoom() {
  pollfd fds[2] = {{out_, POLLOUT, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      return true;  // let the write say what is wrong
    }
    // The output is checked first, so a write that has room still goes ahead after StopWaiting.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace shell
