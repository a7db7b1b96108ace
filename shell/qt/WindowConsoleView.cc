#include "shell/qt/WindowConsoleView.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdint>
#include <system_error>

namespace shell {

// The console's document layout. Edits made through Quietly leave the view
// untold; Settle then tells it the document's size once, which is how a
// layout lets a text view fit its scroll bar to the text. A text view takes
// any layout that inherits the plain-text one.
class ConsoleLayout final : public QPlainTextDocumentLayout {
 public:
  using QPlainTextDocumentLayout::QPlainTextDocumentLayout;

  template <typename Edit>
  void Quietly(Edit edit) {
    const QSignalBlocker quiet(this);
    edit();
  }
  void Settle() { emit documentSizeChanged(documentSize()); }
};

namespace {

int CreateEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

// Gives `console` a document of its own laid out by a ConsoleLayout, with the
// settings and text of the one it had. The console owns the document.
ConsoleLayout& InstallConsoleLayout(QPlainTextEdit& console) {
  const QTextDocument& old = *console.document();
  auto* document = new QTextDocument(&console);
  auto* layout = new ConsoleLayout(document);
  document->setDocumentLayout(layout);  // the document owns it
  layout->setPaintDevice(console.viewport());
  document->setDefaultFont(old.defaultFont());
  document->setDefaultTextOption(old.defaultTextOption());
  document->setDocumentMargin(old.documentMargin());
  document->setMaximumBlockCount(old.maximumBlockCount());
  document->setUndoRedoEnabled(false);
  document->setPlainText(old.toPlainText());
  document->setUndoRedoEnabled(old.isUndoRedoEnabled());
  console.setDocument(document);
  return *layout;
}

}  // namespace

QString BlockText(const idx::TextList& lines) {
  qsizetype size = 0;
  for (const auto& line : lines.Lines()) size += static_cast<qsizetype>(line.size()) + 1;
  QString text;
  text.reserve(size);
  for (const auto& line : lines.Lines()) {
    text.append(QStringView(line));
    text.append(u'\n');
  }
  return text;
}

WindowConsoleView::WindowConsoleView(QPlainTextEdit& console)
    : console_(console),
      layout_(InstallConsoleLayout(console)),
      owner_(std::this_thread::get_id()),
      wakeFd_(CreateEventFd()),
      wakeNotifier_(wakeFd_, QSocketNotifier::Read),
      end_(console.document()),
      handOff_([this] {
        const uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
      }) {
  end_.movePosition(QTextCursor::End);
  QObject::connect(&wakeNotifier_, &QSocketNotifier::activated, [this] { Drain(); });
  repaintTimer_.setSingleShot(true);
  repaintTimer_.setInterval(kRepaintDelayMs);
  QObject::connect(&repaintTimer_, &QTimer::timeout, [this] { Repaint(); });
}

WindowConsoleView::~WindowConsoleView() {
  wakeNotifier_.setEnabled(false);
  ::close(wakeFd_);
}

void WindowConsoleView::ShowBlock(const idx::TextList& lines) { ShowText(BlockText(lines)); }

void WindowConsoleView::ShowBlocks(std::span<const idx::TextList* const> blocks, size_t& shown) {
  QString text;
  for (const idx::TextList* lines : blocks) text += BlockText(*lines);
  ShowText(std::move(text));
  shown = blocks.size();
}

void WindowConsoleView::ShowText(QString text) {
  // The text is put together on the calling thread; the main thread only
  // inserts it.
  if (std::this_thread::get_id() == owner_) {
    Show(text);
    return;
  }
  handOff_.HandOver(std::move(text));
}

void WindowConsoleView::TakeLock(std::mutex& lock) {
  if (std::this_thread::get_id() != owner_) {
    lock.lock();
    return;
  }
  while (!lock.try_lock()) {
    Drain();
    pollfd wake{wakeFd_, POLLIN, 0};
    ::poll(&wake, 1, 1);  // until a hand-off arrives, or a millisecond for the holder to let go
  }
}

void WindowConsoleView::Drain() {
  handOff_.Drain([this](const QString& text) { Show(text); },
                 [this] {
                   // The wake-up is consumed before the queue is taken: a
                   // block queued after this signals again.
                   uint64_t count = 0;
                   while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
                   }
                 });
}

void WindowConsoleView::Show(const QString& text) {
  if (!repaintPending_) {
    // Suspends painting of the view and its scroll bars until the repaint.
    console_.setUpdatesEnabled(false);
    repaintPending_ = true;
    repaintTimer_.start();
  }
  if (!text.isEmpty()) {
    // The layout stays quiet during the edit: each of its signals would make
    // the view lay out a screenful of lines from the bottom to fit its
    // scroll bar, which would cost more than the edit and keep a layout for
    // every line ever appended. Repaint tells the view once for the whole
    // burst.
    layout_.Quietly([&] {
      if (!end_.atEnd()) end_.movePosition(QTextCursor::End);  // the operator may have typed there
      end_.insertText(text);
    });
  }
}

void WindowConsoleView::Repaint() {
  repaintPending_ = false;
  layout_.Settle();  // the view fits its scroll bar to the text
  QScrollBar* bar = console_.verticalScrollBar();
  bar->setValue(bar->maximum());
  console_.setUpdatesEnabled(true);
  console_.viewport()->update();
}

}  // namespace shell
