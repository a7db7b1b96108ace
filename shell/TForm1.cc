/*
 * The fixed-size main window, holding a read-only-style text pane, an exit button and the
 * IndexServer that writes into the pane through a MemoView. FormCreate runs the server's start-up
 * and shows any failure in an error box. Closing the window, by the button or the title bar, goes
 * through closeEvent to FormClose, which stops the server while draining the view; the destructor
 * runs FormClose again. Return and Enter are filtered out of the text pane.
 */
#include "shell/TForm1.h"

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <exception>

#include "index/Error.h"

namespace shell {
namespace {

// Uses Tahoma when installed, otherwise a generic sans-serif; the 11-pixel size suits the fixed
// pixel geometry below.
QFont WindowFont() {
  const bool tahoma = QFontDatabase::families().contains(QStringLiteral("Tahoma"));
  QFont font(tahoma ? QStringLiteral("Tahoma") : QStringLiteral("sans-serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

}  // namespace

void ShowStopBox(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

// With CustomizeWindowHint only the listed decorations appear, so there is no maximize button.
TForm1::TForm1(Options options, const idx::CodePage& ansi, QString title, ErrorBox errorBox)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      Memo1(new QPlainTextEdit(this)),
      Button1(new QPushButton(QStringLiteral("退出"), this)),
      title_(std::move(title)),
      errorBox_(std::move(errorBox)) {
  setWindowTitle(QStringLiteral("Quendrix索引服务器"));
  setFont(WindowFont());
  setFixedSize(kClientWidth, kClientHeight);
  move(0, 0);

  Memo1->setObjectName(QStringLiteral("Memo1"));
  // An 8-pixel margin; the button below ends at 1106 + 75 = 1181, the pane's right edge (8 +
  // 1173).
  Memo1->setGeometry(8, 8, 1173, 481);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setUndoRedoEnabled(false);  // the text only grows; an undo stack would double it
  Memo1->setTabChangesFocus(true);
  Memo1->installEventFilter(this);  // Enter is not taken as text

  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(1106, 503, 75, 25);
  QObject::connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });

  // Made before server_, which keeps a reference to it.
  view_ = std::make_unique<MemoView>(*Memo1);
  server_ = std::make_unique<IndexServer>(std::move(options), ansi, *view_);
}

TForm1::~TForm1() {
  // Connection threads may still be handing blocks to the view: keep
  // carrying them out until every thread has ended.
  try {
    FormClose();
  } catch (const std::exception&) {
    // Nothing is left to show it on; the server's own destructor stops
    // whatever still runs.
  }
}

bool TForm1::FormCreate() {
  try {
    // On an exception the message is shown and false is returned.
    server_->FormCreate();
    return true;
  } catch (const std::exception& e) {
    ShowError(e.what());
    return false;
  }
}

void TForm1::FormClose() {
  // Drain is the work the server runs while it waits for connection threads to end.
  server_->FormClose([this] { view_->Drain(); });
}

void TForm1::Button1Click() { close(); }

// If stopping throws, the error is shown and the close is ignored, so the window stays open.
void TForm1::closeEvent(QCloseEvent* event) {
  try {
    FormClose();
  } catch (const std::exception& e) {
    ShowError(e.what());
    event->ignore();
    return;
  }
  event->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Memo1 && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Swallows both Return and keypad Enter; every other key reaches the base filter.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::ShowError(const char* message) {
  const QString text = QString::fromStdString(ErrorBoxText(message));
  if (errorBox_) {
    errorBox_(text, title_);
  } else {
    // Without a visible window the box has no parent.
    ShowStopBox(isVisible() ? this : nullptr, text, title_);
  }
}

}  // namespace shell
