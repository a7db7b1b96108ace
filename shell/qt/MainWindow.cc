#include "shell/qt/MainWindow.h"

#include <algorithm>
#include <climits>

#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <exception>

#include "base/Error.h"

namespace shell {
namespace {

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

MainWindow::MainWindow(Options options, const idx::CodePage& ansi, QString title, ErrorBox errorBox)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      consoleText(new QPlainTextEdit(this)),
      exitButton(new QPushButton(QStringLiteral("退出"), this)),
      title_(std::move(title)),
      errorBox_(std::move(errorBox)) {
  setWindowTitle(QStringLiteral("Quendrix索引服务器"));
  setFont(WindowFont());
  setFixedSize(kClientWidth, kClientHeight);
  move(0, 0);

  consoleText->setObjectName(QStringLiteral("consoleText"));
  consoleText->setGeometry(8, 8, 1173, 481);
  consoleText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  consoleText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  consoleText->setLineWrapMode(QPlainTextEdit::NoWrap);
  consoleText->setUndoRedoEnabled(false);  // the text only grows; an undo stack would double it
  // A window left open for months keeps the newest lines only; the text
  // ends with a line end, after which the control holds one empty block.
  if (options.consoleLines > 0) {
    consoleText->setMaximumBlockCount(
        static_cast<int>(std::min<uint64_t>(options.consoleLines, INT_MAX - 1) + 1));
  }
  consoleText->setTabChangesFocus(true);
  consoleText->installEventFilter(this);  // Enter is not taken as text

  exitButton->setObjectName(QStringLiteral("exitButton"));
  exitButton->setGeometry(1106, 503, 75, 25);
  QObject::connect(exitButton, &QPushButton::clicked, this, [this] { Exit(); });

  view_ = std::make_unique<WindowConsoleView>(*consoleText);
  server_ = std::make_unique<IndexServer>(std::move(options), ansi, *view_);
}

MainWindow::~MainWindow() {
  // Connection threads may still be handing blocks to the view: keep
  // carrying them out until every thread has ended.
  try {
    Stop();
  } catch (const std::exception&) {
    // Nothing is left to show it on; the server's own destructor stops
    // whatever still runs.
  }
}

bool MainWindow::Start(const std::function<void()>& loaded) {
  return server_->StartShowingErrors(loaded, [this](const char* message) { ShowError(message); });
}

void MainWindow::Stop() {
  server_->Stop([this] { view_->Drain(); });
}

void MainWindow::Exit() { close(); }

void MainWindow::closeEvent(QCloseEvent* event) {
  try {
    Stop();
  } catch (const std::exception& e) {
    ShowError(e.what());
    event->ignore();
    return;
  }
  event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == consoleText && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::ShowError(const char* message) {
  const QString text = QString::fromStdString(ErrorBoxText(message));
  if (errorBox_) {
    errorBox_(text, title_);
  } else {
    ShowStopBox(isVisible() ? this : nullptr, text, title_);
  }
}

}  // namespace shell
