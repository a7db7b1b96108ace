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
#include <array>
#include <cstdint>
#include <vector>

#include "base/Error.h"
#include "index/TextRules.h"

namespace shell {

struct StdoutView::Impl {
  enum class Writer {
    kPlain,        // write(); the file never makes it wait
    kNonBlocking,  // write() on the view's own non-blocking description
    kSocket,       // send() with MSG_DONTWAIT
    kPolled,       // poll() for room, then write() at most PIPE_BUF bytes
  };

  // Writes `text`, made of blocks that end at the offsets `ends` (ascending,
  // the last one text.size()); `shown` counts the blocks written whole (or
  // lost with the descriptor). Throws when the view stops waiting first.
  void Write(std::string_view text, std::span<const size_t> ends, size_t& shown);
  // The bytes the next write from `at` takes, `block` being the first block
  // that ends after `at`.
  size_t WriteSize(std::span<const size_t> ends, size_t block, size_t at) const;
  // Returns true when out_ may take more (or has failed, which the next
  // write reports), false when the view stopped waiting first.
  bool WaitForRoom();

  idx::UniqueFd own_;  // the view's own description of a pipe or terminal, if any
  int out_ = -1;       // where blocks go: own_ or the caller's descriptor
  Writer writer_ = Writer::kPlain;
  idx::UniqueFd stop_;  // an eventfd, readable once StopWaiting was called
};

StdoutView::StdoutView(int fd, bool reopen) : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.out_ = fd;
  auto& stop_ = s.stop_;
  auto& writer_ = s.writer_;
  using Writer = Impl::Writer;
  stop_ = idx::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.Valid()) throw idx::PosixError("eventfd", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;  // the writes will fail, and lose their blocks
  if (S_ISSOCK(st.st_mode)) {
    writer_ = Writer::kSocket;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd))) return;
  writer_ = Writer::kPolled;
  if (!reopen) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  idx::UniqueFd own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat ownSt {};
  if (own.Valid() && ::fstat(own.Get(), &ownSt) == 0 && ownSt.st_dev == st.st_dev &&
      ownSt.st_ino == st.st_ino) {
    s.own_ = std::move(own);
    s.out_ = s.own_.Get();
    writer_ = Writer::kNonBlocking;
  }
}

StdoutView::~StdoutView() = default;

namespace {

// Appends the console form of `lines`, each line followed by "\n".
void AppendBlockText(const idx::TextList& lines, std::string& text) {
  for (const auto& line : lines.Lines()) {
    AppendConsoleText(line, text);
    text += '\n';
  }
}

// The bytes a block takes when nothing in it is escaped and every character
// is ASCII: what the text is reserved for.
size_t PlainSize(const idx::TextList& lines) {
  size_t size = 0;
  for (const auto& line : lines.Lines()) size += line.size() + 1;
  return size;
}

}  // namespace

void StdoutView::ShowBlock(const idx::TextList& lines) {
  std::string text;
  text.reserve(PlainSize(lines));
  AppendBlockText(lines, text);
  const size_t end = text.size();
  size_t shown = 0;
  impl_->Write(text, std::span(&end, 1), shown);
}

void StdoutView::ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) {
  size_t plain = 0;
  for (const idx::TextList* lines : blocks) plain += PlainSize(*lines);
  std::string text;
  text.reserve(plain);
  // Where each block ends in `text`: on the stack for a step of a few blocks.
  std::array<size_t, 16> few;
  std::vector<size_t> many;
  if (blocks.size() > few.size()) many.resize(blocks.size());
  const std::span<size_t> ends = many.empty() ? std::span(few).first(blocks.size()) : std::span(many);
  for (size_t i = 0; i < blocks.size(); ++i) {
    AppendBlockText(*blocks[i], text);
    ends[i] = text.size();
  }
  impl_->Write(text, ends, shown);
}

void StdoutView::StopWaiting() {
  const uint64_t one = 1;
  while (::write(impl_->stop_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

size_t StdoutView::Impl::WriteSize(std::span<const size_t> ends, size_t block, size_t at) const {
  if (writer_ == Writer::kPlain || writer_ == Writer::kSocket) return ends.back() - at;
  // Whole blocks that fit in PIPE_BUF together; else the rest of the block
  // under way, at most PIPE_BUF of it when every write must find room.
  size_t end = at;
  for (size_t i = block; i < ends.size() && ends[i] - at <= PIPE_BUF; ++i) end = ends[i];
  if (end > at) return end - at;
  const size_t rest = ends[block] - at;
  return writer_ == Writer::kPolled ? std::min<size_t>(rest, PIPE_BUF) : rest;
}

void StdoutView::Impl::Write(std::string_view text, std::span<const size_t> ends, size_t& shown) {
  size_t at = 0;
  size_t block = 0;  // the first block that ends after `at`
  const auto advance = [&] {
    while (block < ends.size() && ends[block] <= at) ++block;
    shown = block;
  };
  advance();  // empty blocks at the start
  while (at < text.size()) {
    const size_t size = WriteSize(ends, block, at);
    if (writer_ == Writer::kPolled && !WaitForRoom()) break;
    const ssize_t w = writer_ == Writer::kSocket
                          ? ::send(out_, text.data() + at, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(out_, text.data() + at, size);
    if (w >= 0) {
      at += static_cast<size_t>(w);
      advance();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {  // the console is gone: the rest is lost
      shown = ends.size();
      return;
    }
    if (!WaitForRoom()) break;
  }
  if (at < text.size()) throw idx::Error("Console output abandoned: the server is stopping");
}

bool StdoutView::Impl::WaitForRoom() {
  pollfd fds[2] = {{out_, POLLOUT, 0}, {stop_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      return true;  // let the write say what is wrong
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace shell
