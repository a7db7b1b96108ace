// Console throughput of the operator window: 8 threads append blocks of 5
// lines through the console log while the window is shown and the main
// thread runs its event loop. Prints blocks per second over the first 100
// thousand lines and over lines 1,000,000 to 1,100,000, the paints of the
// console and the main thread's processor time per block in each stretch
// (the main thread inserts every block; its time bounds the rate a quiet
// machine reaches), and memory per line (growth of the resident set divided
// by the lines added) with the resident set after every 100,000 lines: flat
// once the console holds its --console-lines (100,000 by default).
// Usage: window_bench [QUERIES] (blocks of 5 lines each; default 220,000,
// 1.1 million lines; at least 20,000).
// Runs on the X server in $DISPLAY when one is set, on Qt's offscreen
// platform otherwise (or on whatever QT_QPA_PLATFORM names).
#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/CodePage.h"
#include "shell/ConsoleLog.h"
#include "shell/qt/MainWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kLinesPerBlock = 5;
constexpr long kDefaultBlocks = 220'000;
// A time stamp is taken after every kStretch lines.
constexpr long kStretch = 100'000;

long VmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return QObject::eventFilter(watched, event);
  }
  std::atomic<long> paints{0};
};

// A block shaped like a query: a key, a device line and hardware IDs.
idx::TextList Block(long n) {
  const std::u16string id =
      u"&SUBSYS_" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)) + u"0008086";
  return idx::TextList{u"7x64", u"Intel(R) Ethernet Connection I219-V=2018/03/01",
                       u"PCI\\VEN_8086&DEV_15B8" + id + u"&REV_10", u"PCI\\VEN_8086&DEV_15B8" + id,
                       u"PCI\\VEN_8086&DEV_15B8"};
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  long blocksWanted = kDefaultBlocks;
  if (argc > 1) blocksWanted = std::max(std::atol(argv[1]), 2 * kStretch / kLinesPerBlock);
  const long kBlocks = blocksWanted / (kStretch / kLinesPerBlock) * (kStretch / kLinesPerBlock);
  const long kTotalLines = kBlocks * kLinesPerBlock;
  const size_t kMarks = static_cast<size_t>(kTotalLines / kStretch) + 1;
  const idx::CodePage ansi("CP1252");
  shell::MainWindow form(shell::Options{}, ansi, QStringLiteral("window_bench"));
  PaintCounter counter;
  form.consoleText->viewport()->installEventFilter(&counter);
  form.show();
  // Lets the window appear and paint before measuring.
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  shell::ConsoleLog console(form.Console());
  const long rssBefore = VmRssKiB();
  std::atomic<long> nextBlock{0};
  std::atomic<long> linesDone{0};
  std::vector<Clock::time_point> markTime(kMarks);
  std::vector<long> markPaints(kMarks);
  std::vector<double> markMainCpu(kMarks);
  std::vector<long> markRss(kMarks);
  clockid_t mainCpu{};
  pthread_getcpuclockid(pthread_self(), &mainCpu);
  std::atomic<int> running{kThreads};
  markTime[0] = Clock::now();
  markPaints[0] = counter.paints;
  markMainCpu[0] = CpuSeconds(mainCpu);
  markRss[0] = rssBefore;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const long n = nextBlock.fetch_add(1);
        if (n >= kBlocks) break;
        console.Append(Block(n));
        const long done = linesDone.fetch_add(kLinesPerBlock) + kLinesPerBlock;
        if (done / kStretch != (done - kLinesPerBlock) / kStretch) {
          const size_t m = static_cast<size_t>(done / kStretch);
          markTime[m] = Clock::now();
          markPaints[m] = counter.paints;
          markMainCpu[m] = CpuSeconds(mainCpu);
          markRss[m] = VmRssKiB();
        }
      }
      --running;
    });
  }
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (running == 0) QApplication::quit();
  });
  poll.start(10);
  QApplication::exec();
  for (std::thread& t : threads) t.join();
  const long rssAfter = VmRssKiB();

  auto report = [&](size_t m) {
    const double seconds = std::chrono::duration<double>(markTime[m + 1] - markTime[m]).count();
    const double blocks = static_cast<double>(kStretch) / kLinesPerBlock;
    std::printf(
        "lines %9ld-%9ld: %7.0f blocks/s (%5.2f s, %3ld paints, main thread %5.1f us/block), VmRSS %ld MiB\n",
        static_cast<long>(m) * kStretch, static_cast<long>(m + 1) * kStretch, blocks / seconds, seconds,
        markPaints[m + 1] - markPaints[m], (markMainCpu[m + 1] - markMainCpu[m]) * 1e6 / blocks,
        markRss[m + 1] / 1024);
  };
  std::printf("window_bench: platform %s, %d threads, blocks of %d lines, %ld lines in consoleText\n",
              qPrintable(QGuiApplication::platformName()), kThreads, kLinesPerBlock,
              static_cast<long>(form.consoleText->document()->blockCount() - 1));
  std::printf("first 100 thousand lines and around the millionth:\n");
  report(0);
  if (kMarks > 11) report(10);
  std::printf("every stretch:\n");
  for (size_t m = 0; m + 1 < kMarks; ++m) report(m);
  std::printf("memory: %.0f bytes per line (VmRSS %ld MiB -> %ld MiB)\n",
              static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(kTotalLines),
              rssBefore / 1024, rssAfter / 1024);
  return 0;
}
