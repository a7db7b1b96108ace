/*
 * Decides whether the server can show a Qt window and, when it can, runs one. FindDisplay reads
 * QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY and probes each candidate platform in turn.
 * RunWindow turns that result into either a headless fallback or a call to RunQtWindow.
 * RunQtWindow creates StopSignals before QApplication and builds the main window. It feeds the
 * stop and reload descriptors into the event loop through socket notifiers, then runs Start and
 * then the loop.
 */
#include "shell/qt/Window.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLibraryInfo>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "shell/StopSignals.h"
#include "shell/qt/MainWindow.h"

namespace shell {
namespace {

std::string Env(const char* name) {
  const char* value = ::getenv(name);
  // An unset variable and an empty one both come back as "", so callers test only empty().
  return value ? value : "";
}

bool XServerAnswers(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure, so failure is read from
  // xcb_connection_has_error rather than from a null pointer.
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);  // also for a connection in error
  return ok;
}

bool WaylandAnswers(const std::string& display) {
  std::string path = display;
  // A relative name such as "wayland-0" becomes "$XDG_RUNTIME_DIR/wayland-0"; an absolute path is
  // used as it stands.
  if (path.empty() || path[0] != '/') {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + display;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that the memcpy copies, so a path exactly as long
  // as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Qt's Wayland platform plugin is a package of its own; without it a Wayland
// compositor is no use to us.
bool HaveWaylandPlugin() {
  QStringList folders;
  for (const QString& dir :
       QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(u':', Qt::SkipEmptyParts)) {
    folders << dir;
  }
  // Folders from QT_PLUGIN_PATH are searched before Qt's own plugin folder, and any file named
  // libqwayland* under platforms/ counts.
  folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  for (const QString& folder : folders) {
    if (!QDir(folder + QStringLiteral("/platforms"))
             .entryList({QStringLiteral("libqwayland*")}, QDir::Files)
             .isEmpty()) {
      return true;
    }
  }
  return false;
}

// Empty parts are kept: "a;;b" gives "a", "", "b", and "" gives one empty part. When find returns
// npos, substr takes the rest and the loop ends.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

int RunQtWindow(int argc, char** argv, const Options& options, const idx::CodePage& ansi) {
  const std::string argv0 = argc > 0 ? argv[0] : "indexserver";
  StopSignals stopSignals;  // before QApplication starts any thread
  QApplication app(argc, argv);
  const QString title = QString::fromStdString(ApplicationTitle(argv0));
  QApplication::setApplicationName(title);

  auto window = std::make_unique<MainWindow>(options, ansi, title);
  window->setObjectName(QStringLiteral("MainWindow"));

  // Set only when a stop request actually closes the window; a close the window refuses leaves it
  // false.
  bool closedBySignal = false;
  QSocketNotifier stopNotifier(stopSignals.StopFd(), QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
    if (!stopSignals.TakeStopRequest()) return;
    // An error box still open is dismissed first, as its OK would.
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
    if (window->close()) closedBySignal = true;
  });

  // SIGHUP: the catalogs are reloaded in the background.
  QSocketNotifier reloadNotifier(stopSignals.ReloadFd(), QSocketNotifier::Read);
  QObject::connect(&reloadNotifier, &QSocketNotifier::activated, [&] {
    if (stopSignals.TakeReloadRequest()) window->Server().RequestReload();
  });

  // A signal while the catalogs load ends the process at once.
  window->Start([&] { stopSignals.ServicesStarting(); });
  if (closedBySignal) return 0;  // stopped while the error box was open
  window->show();
  return QApplication::exec();
}

}  // namespace

DisplayState FindDisplay(std::string& name) {
  const std::string x = Env("DISPLAY");
  const std::string wayland = Env("WAYLAND_DISPLAY");
  const std::string requested = Env("QT_QPA_PLATFORM");
  // Qt takes a list of platforms to try, each with options after ":".
  std::vector<std::string> platforms;
  for (const std::string& entry : Split(requested, ';')) {
    // Options after ":" are dropped, so "wayland-egl:foo" gives "wayland-egl"; empty entries such
    // as in "xcb;;" are skipped.
    const std::string platform = entry.substr(0, entry.find(':'));
    if (!platform.empty()) platforms.push_back(platform);
  }
  const bool chooseOurselves = platforms.empty();
  // With no request, Wayland is tried before X.
  if (chooseOurselves) platforms = {"wayland", "xcb"};

  bool configured = false;
  for (const std::string& platform : platforms) {
    if (platform == "xcb") {
      if (x.empty()) continue;
      configured = true;
      name = x;
      if (XServerAnswers(x)) {
        // QT_QPA_PLATFORM is set only when this code made the choice, so Qt uses the platform just
        // probed; a list the user gave is left to Qt.
        if (chooseOurselves) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        return DisplayState::kUsable;
      }
    } else if (platform.rfind("wayland", 0) == 0) {
      if (wayland.empty()) continue;
      configured = true;
      name = wayland;
      if (WaylandAnswers(wayland) && HaveWaylandPlugin()) {
        if (chooseOurselves) ::setenv("QT_QPA_PLATFORM", "wayland", 1);
        return DisplayState::kUsable;
      }
    } else {
      return DisplayState::kUsable;  // offscreen, minimal, vnc, ...: no display server to ask
    }
  }
  // name holds the last display tried. Example: QT_QPA_PLATFORM unset, WAYLAND_DISPLAY unset, and
  // DISPLAY=":0" not answering gives kUnreachable with name ":0".
  return configured ? DisplayState::kUnreachable : DisplayState::kNone;
}

bool HasWindow() { return true; }

bool RunWindow(int argc, char** argv, const Options& options, const idx::CodePage& ansi, int& status) {
  std::string display;
  switch (FindDisplay(display)) {
    case DisplayState::kNone:
      return false;
    case DisplayState::kUnreachable: {
      const std::string program = ProgramName(argc > 0 ? argv[0] : "indexserver");
      std::fprintf(stderr, "%s: cannot open display %s; running headless\n", program.c_str(),
                   display.c_str());
      return false;
    }
    case DisplayState::kUsable:
      break;
  }
  // Returning true here means windowed mode was attempted, so the caller does not fall back to
  // headless even when RunQtWindow throws.
  try {
    status = RunQtWindow(argc, argv, options, ansi);
  } catch (const std::exception& e) {  // the signals cannot be watched
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  return true;
}

}  // namespace shell
