// MainWindow: the main window. It owns the console text view, the exit button
// and the server (its catalogs and the two TCP servers), and carries
// the start-up and shutdown sequences: Start runs the start-up sequence
// and shows an error in the error box; closing the window, by the exit button or by
// the title bar, runs Stop, which keeps carrying out console hand-offs
// while it waits for connection threads.
// Thread safety: a widget; every member is called on the main thread.
// Connection threads reach the window only through the console view.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "index/CodePage.h"
#include "shell/IndexServer.h"
#include "shell/Options.h"
#include "shell/qt/WindowConsoleView.h"

class QPlainTextEdit;
class QPushButton;

namespace shell {

class MainWindow final : public QWidget {
 public:
  // Shows an error to the operator and returns when it has been dismissed.
  using ErrorBox = std::function<void(const QString& text, const QString& caption)>;

  static constexpr int kClientWidth = 1189;
  static constexpr int kClientHeight = 536;

  // `ansi` must outlive the window. `title` is the error box caption (the
  // application's title); an empty `errorBox` shows a modal stop box.
  MainWindow(Options options, const idx::CodePage& ansi, QString title, ErrorBox errorBox = {});
  ~MainWindow() override;

  // The start-up sequence. An error is shown in the error box and skips the
  // rest of the sequence; whatever was started keeps running. False then.
  // `loaded` (if given) runs once the catalogs are loaded, before any
  // service starts, or before the error box when the sequence fails sooner.
  bool Start(const std::function<void()>& loaded = {});
  // The shutdown sequence: stops both servers, carrying out console
  // hand-offs while it waits. Throws idx::Error.
  void Stop();
  void Exit();

  IndexServer& Server() { return *server_; }
  WindowConsoleView& Console() { return *view_; }

  QPlainTextEdit* const consoleText;
  QPushButton* const exitButton;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowError(const char* message);

  QString title_;
  ErrorBox errorBox_;
  std::unique_ptr<WindowConsoleView> view_;
  std::unique_ptr<IndexServer> server_;  // after view_: stopped and destroyed first
};

// A modal message box with the stop icon and an OK button.
void ShowStopBox(QWidget* parent, const QString& text, const QString& caption);

}  // namespace shell
