// The operator window on Qt's offscreen platform: its start-up line and
// error boxes, queries and answers in consoleText as unbroken blocks, the hand-off
// of blocks from connection threads, and closing it, also under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Env.h"
#include "index/CodePage.h"
#include "shell/ConsoleLog.h"
#include "shell/qt/MainWindow.h"
#include "shell/qt/WindowConsoleView.h"
#include "tests/IndexTestSupport.h"
#include "tests/Watchdog.h"

namespace shell {
namespace {

// Every wait in these tests gives up after this long, so that a hang fails
// the test instead of blocking the run.
constexpr int kHangGuardSeconds = 30;

using idx::test::TempDir;

const idx::CodePage& Ansi() {
  static const idx::CodePage ansi("CP1252");
  return ansi;
}

using testing_support::Watchdog;

// Runs the event loop until `done` holds; false when the hang guard fires.
bool RunUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHangGuardSeconds);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done() || std::chrono::steady_clock::now() > deadline) loop.quit();
  });
  poll.start();
  if (!done()) loop.exec();
  return done();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A working directory with five small catalogs, each with one package for
// PCI\VEN_8086&DEV_15B8, and the Log folder; the process works in it while
// the object lives.
class ServerDir {
 public:
  ServerDir() {
    std::filesystem::create_directory(dir_.Path() + "/Log");
    for (const char* key : {"5x86", "7x86", "7x64", "8x86", "8x64"}) {
      WriteFile(
          Path(std::string("HwidsList_") + key + ".txt"),
          "Drivers\\Files\\Net\\Intel\\e1d68.inf\r\n12.18.9.10\r\n2019/05/21\r\nIntel\r\nIntel NIC\r\nNet\r\n"
          "{4d36e972-e325-11ce-bfc1-08002be10318}\r\n1\r\n"
          "PCI\\VEN_8086&DEV_15B8=Intel(R) Ethernet Connection I219-V\r\n\r\n");
      WriteFile(Path(std::string("IndexList_") + key + ".txt"), "PCI\\VEN_8086&DEV_15B8=2019/05/21,0,0\r\n");
    }
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
  }
  ~ServerDir() { std::filesystem::current_path(previous_); }

  std::string Path(const std::string& file) const { return dir_.Path() + "/" + file; }

  Options LoopbackOptions(uint16_t queryPort = 0, uint16_t logPort = 0) const {
    Options options;
    options.bind = "127.0.0.1";
    options.queryPort = queryPort;  // 0: a free port
    options.logPort = logPort;
    options.packageRoot = dir_.Path() + "/packages";
    return options;
  }

 private:
  TempDir dir_{"indexserver-window"};
  std::filesystem::path previous_;
};

struct Box {
  QString text;
  QString caption;
};

// A window whose error boxes are recorded instead of shown.
struct Window {
  explicit Window(const Options& options)
      : form(std::make_unique<MainWindow>(options, Ansi(), QStringLiteral("Window_test"),
                                          [this](const QString& text, const QString& caption) {
                                            boxes.push_back({text, caption});
                                          })) {}
  uint16_t QueryPort() const { return form->Server().queryServer.Port(); }
  uint16_t LogPort() const { return form->Server().logServer.Port(); }
  std::vector<Box> boxes;
  std::unique_ptr<MainWindow> form;  // after boxes: its destructor may still show one
};

// A query client on one connection to 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      socket_.Reset();
      return;
    }
    const timeval limit{kHangGuardSeconds, 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool Connected() const { return socket_.Valid(); }

  // Sends a query and returns the answer's lines; nothing when the
  // connection failed.
  std::optional<std::vector<std::string>> Ask(const std::vector<std::string>& query) {
    std::string request = std::to_string(query.size()) + "\n";
    for (const std::string& line : query) request += line + "\r\n";
    if (::send(socket_.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    size_t lineEnd;
    while ((lineEnd = received_.find('\n')) == std::string::npos) {
      if (!Receive()) return std::nullopt;
    }
    const size_t size = std::stoul(received_.substr(0, lineEnd));
    received_.erase(0, lineEnd + 1);
    while (received_.size() < size) {
      if (!Receive()) return std::nullopt;
    }
    const std::string body = received_.substr(0, size);
    received_.erase(0, size);
    std::vector<std::string> lines;
    for (size_t at = 0; at < body.size();) {
      const size_t end = body.find("\r\n", at);
      lines.push_back(body.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

 private:
  bool Receive() {
    char buffer[4096];
    const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  idx::UniqueFd socket_;
  std::string received_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string MemoText(const MainWindow& form) { return form.consoleText->toPlainText().toStdString(); }

const std::string kStartLine = "启动侦听...";

TEST(MainWindow, IsTheOperatorWindow) {
  ServerDir dir;
  Window w(dir.LoopbackOptions());
  MainWindow& form = *w.form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Quendrix索引服务器"));
  EXPECT_EQ(form.minimumSize(), QSize(1189, 536));
  EXPECT_EQ(form.maximumSize(), QSize(1189, 536));
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(form.consoleText->geometry(), QRect(8, 8, 1173, 481));
  EXPECT_EQ(form.exitButton->geometry(), QRect(1106, 503, 75, 25));
  EXPECT_EQ(form.exitButton->text(), QStringLiteral("退出"));
  EXPECT_EQ(form.font().pixelSize(), 11);
  EXPECT_EQ(form.consoleText->document()->defaultFont().pixelSize(), 11);
  EXPECT_EQ(form.consoleText->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form.consoleText->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(form.consoleText->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(form.consoleText->isUndoRedoEnabled());
  // The newest 100000 lines (--console-lines), and the empty block after
  // the last line end.
  EXPECT_EQ(form.consoleText->maximumBlockCount(), 100001);

  // The operator can type, but Enter is not taken as text.
  form.show();
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(form.consoleText, &press);
  }
  EXPECT_EQ(MemoText(form), "");
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  QApplication::sendEvent(form.consoleText, &letter);
  EXPECT_EQ(MemoText(form), "a");
}

TEST(MainWindow, CleanStartShowsTheStartLineFirst) {
  ServerDir dir;
  Window w(dir.LoopbackOptions());
  EXPECT_TRUE(w.form->Start());
  EXPECT_TRUE(w.boxes.empty());
  EXPECT_EQ(MemoText(*w.form), kStartLine + "\n");
  EXPECT_TRUE(w.form->Server().queryServer.Listening());
  EXPECT_TRUE(w.form->Server().logServer.Listening());
}

TEST(MainWindow, QueryAndAnswerAppearAsBlocks) {
  ServerDir dir;
  Window w(dir.LoopbackOptions());
  ASSERT_TRUE(w.form->Start());
  w.form->show();
  const std::vector<std::string> query = {"7x64", "Intel NIC=2018/03/01", "PCI\\VEN_8086&DEV_15B8&REV_10",
                                          "PCI\\VEN_8086&DEV_15B8"};
  std::optional<std::vector<std::string>> answer;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    Client c(w.QueryPort());
    answer = c.Ask(query);
    finished = true;
  });
  // The main thread carries out the connection thread's hand-offs meanwhile.
  EXPECT_TRUE(RunUntil([&] { return finished.load(); }));
  client.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_NE((*answer)[0].find("e1d68"), std::string::npos);
  // The lines follow the answer shortly: a query does not wait for them.
  const std::string shown = kStartLine + "\n" + Joined(query) + Joined(*answer);
  EXPECT_TRUE(RunUntil([&] { return MemoText(*w.form) == shown; }));
  EXPECT_EQ(MemoText(*w.form), shown);
}

TEST(MainWindow, TheConsoleKeepsTheNewestLines) {
  ServerDir dir;
  Options options = dir.LoopbackOptions();
  options.consoleLines = 4;  // one query's block and its answer
  Window w(options);
  ASSERT_TRUE(w.form->Start());
  w.form->show();
  std::atomic<bool> finished{false};
  std::thread client([&] {
    Client c(w.QueryPort());
    for (const char* id : {"A", "B", "C"}) c.Ask({"7x64", std::string("Device ") + id, id});
    finished = true;
  });
  EXPECT_TRUE(RunUntil([&] { return finished.load(); }));
  client.join();
  const std::string newest = "7x64\nDevice C\nC\nNone\n";
  EXPECT_TRUE(RunUntil([&] { return MemoText(*w.form) == newest; })) << MemoText(*w.form);
}

TEST(MainWindow, ConcurrentClientsNeverBreakBlocks) {
  constexpr int kClients = 4;
  constexpr int kQueries = 25;
  ServerDir dir;
  Window w(dir.LoopbackOptions());
  ASSERT_TRUE(w.form->Start());
  w.form->show();
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(w.QueryPort());
      for (int q = 0; q < kQueries; ++q) {
        const std::string id = std::to_string(c) + "-" + std::to_string(q);
        const auto answer = client.Ask({"7x64", "Device " + id + "=2000/01/01", "ROOT\\" + id});
        if (!answer || *answer != std::vector<std::string>{"None"}) ++failures;
      }
      ++finished;
    });
  }
  EXPECT_TRUE(RunUntil([&] { return finished == kClients; }));
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  // A query does not wait for its lines to be shown: the last ones follow
  // shortly after the last answer (four lines a query, the start line).
  EXPECT_TRUE(RunUntil(
      [&] { return w.form->consoleText->toPlainText().count(u'\n') >= 1 + 4 * kClients * kQueries; }));

  // Every query block is whole: its key, then the device line and the
  // hardware ID of the same query; answers ("None") stand between blocks.
  const QStringList lines = w.form->consoleText->toPlainText().split(u'\n');
  ASSERT_GE(lines.size(), 2);
  EXPECT_EQ(lines.front().toStdString(), kStartLine);
  EXPECT_EQ(lines.back(), QString());
  int queries = 0;
  int answers = 0;
  for (qsizetype i = 1; i + 1 < lines.size();) {
    if (lines[i] == QStringLiteral("None")) {
      ++answers;
      ++i;
      continue;
    }
    ASSERT_EQ(lines[i], QStringLiteral("7x64")) << "line " << i;
    ASSERT_LT(i + 2, lines.size());
    const QString id = lines[i + 1].section(u' ', 1).section(u'=', 0, 0);
    EXPECT_EQ(lines[i + 1], QStringLiteral("Device ") + id + QStringLiteral("=2000/01/01"));
    EXPECT_EQ(lines[i + 2], QStringLiteral("ROOT\\") + id);
    ++queries;
    i += 3;
  }
  EXPECT_EQ(queries, kClients * kQueries);
  EXPECT_EQ(answers, kClients * kQueries);
}

TEST(MainWindow, ExitButtonClosesTheWindowAndEndsTheEventLoop) {
  ServerDir dir;
  Window w(dir.LoopbackOptions());
  ASSERT_TRUE(w.form->Start());
  w.form->show();
  QTimer::singleShot(0, w.form.get(), [&] { w.form->exitButton->click(); });
  {
    Watchdog watchdog("the event loop after the exit button");
    EXPECT_EQ(QApplication::exec(), 0);
  }
  EXPECT_FALSE(w.form->isVisible());
  EXPECT_FALSE(w.form->Server().queryServer.Listening());
  EXPECT_FALSE(w.form->Server().logServer.Listening());
  EXPECT_FALSE(Client(w.QueryPort()).Connected());
}

TEST(MainWindow, MissingIndexListShowsTheOpenErrorAndStartsNothing) {
  ServerDir dir;
  std::filesystem::remove(dir.Path("IndexList_7x64.txt"));
  Window w(dir.LoopbackOptions());
  EXPECT_FALSE(w.form->Start());
  ASSERT_EQ(w.boxes.size(), 1u);
  const std::string text = w.boxes[0].text.toStdString();
  EXPECT_EQ(text.rfind("Cannot open file \"/", 0), 0u) << text;
  const std::string tail = "/IndexList_7x64.txt\". No such file or directory.";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(w.boxes[0].caption, QStringLiteral("Window_test"));
  EXPECT_FALSE(w.form->Server().queryServer.Listening());
  EXPECT_FALSE(w.form->Server().logServer.Listening());
  EXPECT_EQ(MemoText(*w.form), "");

  // The window still opens and closes.
  w.form->show();
  EXPECT_TRUE(w.form->close());
  EXPECT_FALSE(w.form->isVisible());
}

TEST(MainWindow, BindErrorsShowTheBindBox) {
  const QString bindError = QStringLiteral("Could not bind socket. Address and port are already in use.");
  ServerDir dir;
  Window first(dir.LoopbackOptions());
  ASSERT_TRUE(first.form->Start());

  // A second instance on the same ports serves nothing.
  Window second(dir.LoopbackOptions(first.QueryPort(), first.LogPort()));
  EXPECT_FALSE(second.form->Start());
  ASSERT_EQ(second.boxes.size(), 1u);
  EXPECT_EQ(second.boxes[0].text, bindError);
  EXPECT_EQ(second.boxes[0].caption, QStringLiteral("Window_test"));
  EXPECT_FALSE(second.form->Server().queryServer.Listening());
  EXPECT_FALSE(second.form->Server().logServer.Listening());
  EXPECT_EQ(MemoText(*second.form), "");
  EXPECT_TRUE(second.form->close());

  // Only the log port taken: the query server started before it keeps
  // serving, but the start line is not written.
  Window third(dir.LoopbackOptions(0, first.LogPort()));
  EXPECT_FALSE(third.form->Start());
  ASSERT_EQ(third.boxes.size(), 1u);
  EXPECT_EQ(third.boxes[0].text, bindError);
  EXPECT_TRUE(third.form->Server().queryServer.Listening());
  EXPECT_FALSE(third.form->Server().logServer.Listening());
  third.form->show();
  std::optional<std::vector<std::string>> answer;
  std::atomic<bool> finished{false};
  std::thread client([&] {
    answer = Client(third.QueryPort()).Ask({"nokey"});
    finished = true;
  });
  EXPECT_TRUE(RunUntil([&] { return finished.load(); }));
  client.join();
  EXPECT_EQ(answer, std::vector<std::string>{});
  EXPECT_TRUE(RunUntil([&] { return MemoText(*third.form) == "nokey\n"; }));
  EXPECT_EQ(MemoText(*third.form), "nokey\n");
  EXPECT_TRUE(third.form->close());
  EXPECT_TRUE(third.boxes.size() == 1u);
}

TEST(MainWindow, ClosingWhileClientsQueryEnds) {
  constexpr int kRounds = 20;
  constexpr int kClients = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerDir dir;
    Window w(dir.LoopbackOptions());
    ASSERT_TRUE(w.form->Start());
    w.form->show();
    const uint16_t port = w.QueryPort();
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        while (!stop) {
          Client client(port);
          if (!client.Connected()) return;  // the server has stopped listening
          while (!stop && client.Ask({"7x64", "Intel NIC=2018/03/01", "PCI\\VEN_8086&DEV_15B8"})) ++answered;
        }
      });
    }
    EXPECT_TRUE(RunUntil([&] { return answered >= 20; }));
    {
      Watchdog watchdog("closing the window while clients query");
      EXPECT_TRUE(round % 2 == 0 ? w.form->close() : (w.form->exitButton->click(), !w.form->isVisible()));
    }
    EXPECT_FALSE(w.form->isVisible());
    EXPECT_EQ(w.form->Server().queryServer.LiveConnections(), 0u);
    stop = true;
    for (std::thread& t : clients) t.join();
    const std::string text = MemoText(*w.form);
    EXPECT_EQ(text.rfind(kStartLine + "\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(WindowConsoleView, AppendsBlocksFromAnyThread) {
  QPlainTextEdit memo;
  memo.show();
  WindowConsoleView view(memo);

  view.ShowBlock(idx::TextList{u"a", u"b"});
  view.ShowBlock(idx::TextList{});     // nothing
  view.ShowBlock(idx::TextList{u""});  // one empty line
  view.ShowBlock(idx::TextList{u"c"});
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("a\nb\n\nc\n"));

  // From another thread, a block is in the view when ShowBlock returns: the
  // thread's next block is only handed over after its first one is shown.
  std::atomic<int> returned{0};
  std::thread worker([&] {
    view.ShowBlock(idx::TextList{u"d"});
    returned = 1;
    view.ShowBlock(idx::TextList{u"e", u"f"});
    returned = 2;
  });
  QString afterFirst;
  EXPECT_TRUE(RunUntil([&] {
    if (returned >= 1 && afterFirst.isNull()) afterFirst = memo.toPlainText();
    return returned == 2;
  }));
  worker.join();
  EXPECT_TRUE(afterFirst.startsWith(QStringLiteral("a\nb\n\nc\nd\n")));
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("a\nb\n\nc\nd\ne\nf\n"));

  // The view follows its last line, also after the operator scrolled up.
  QScrollBar* bar = memo.verticalScrollBar();
  const auto repainted = [&] { return memo.updatesEnabled(); };
  for (int i = 0; i < 200; ++i) view.ShowBlock(idx::TextList{u"line " + std::u16string(1, u'0' + i % 10)});
  EXPECT_TRUE(RunUntil(repainted));
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  bar->setValue(0);
  view.ShowBlock(idx::TextList{u"x"});
  EXPECT_TRUE(RunUntil(repainted));
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(memo.document()->lastBlock().previous().text(), QStringLiteral("x"));

  // Without an event loop (as while the shutdown sequence waits), Drain
  // carries the hand-offs out.
  std::atomic<bool> done{false};
  std::thread late([&] {
    view.ShowBlock(idx::TextList{u"g"});
    done = true;
  });
  {
    Watchdog watchdog("a hand-off carried out by Drain");
    while (!done) {
      view.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  late.join();
  EXPECT_TRUE(memo.toPlainText().endsWith(QStringLiteral("x\ng\n")));
}

// Forwards to a WindowConsoleView and tells when a block has reached it.
class WatchedView final : public ConsoleView {
 public:
  explicit WatchedView(WindowConsoleView& view) : view_(view) {}
  void ShowBlock(const idx::TextList& lines) override {
    reached = true;
    view_.ShowBlock(lines);
  }
  void TakeLock(std::mutex& lock) override { view_.TakeLock(lock); }
  std::atomic<bool> reached{false};

 private:
  WindowConsoleView& view_;
};

TEST(WindowConsoleView, MainThreadAppendWaitsForAConnectionThreadsBlock) {
  // A connection thread holds the console lock while it waits for the main
  // thread; the main thread's own append (the start line) must carry that
  // block out instead of waiting for the lock forever.
  QPlainTextEdit memo;
  WindowConsoleView memoView(memo);
  WatchedView view(memoView);
  ConsoleLog console(view);
  std::thread worker([&] { console.Append(idx::TextList{u"from a connection"}); });
  while (!view.reached) std::this_thread::yield();
  {
    Watchdog watchdog("an append on the main thread while a connection thread holds the lock");
    console.Append(idx::TextList{u"from the main thread"});
  }
  worker.join();
  EXPECT_EQ(memo.toPlainText(), QStringLiteral("from a connection\nfrom the main thread\n"));
}

}  // namespace
}  // namespace shell

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: its paint engine hands image rows to
// the threads of its own pool and synchronizes with them through atomics the
// sanitizer cannot see. Races are therefore looked for only in instrumented
// code (ours, the server's), where every access stays checked.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No display needed: Qt's offscreen platform, unless the caller names another.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
