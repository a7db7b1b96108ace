#include "shell/IndexServer.h"

#include <locale.h>
#include <wctype.h>

#include "index/TextRules.h"
#include "shell/ServiceManager.h"

namespace shell {
namespace {

// The simple lower-case mapping of one UTF-16 code unit, Unicode's whatever
// the process's locale; surrogates and units whose lower case lies outside
// the basic plane map to themselves.
char16_t LowerUnit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode == static_cast<locale_t>(nullptr)) return unit;
  const wint_t lower = towlower_l(static_cast<wint_t>(unit), unicode);
  return lower <= 0xFFFF && (lower < 0xD800 || lower > 0xDFFF) ? static_cast<char16_t>(lower) : unit;
}

int64_t LineCount(const idx::Catalogs& catalogs) {
  int64_t lines = 0;
  for (size_t i = 0; i < idx::kPlatformKeys.size(); ++i) {
    const idx::PlatformCatalog& catalog = catalogs.At(static_cast<int>(i));
    lines += catalog.packages.Count() + catalog.index.Count();
  }
  return lines;
}

}  // namespace

IndexServer::IndexServer(Options options, const idx::CodePage& ansi, ConsoleView& view)
    : options_(std::move(options)),
      ansi_(ansi),
      view_(view),
      logServer(idx::Env::Default(), options_.maxConnections, options_.proxyProtocol),
      queryServer(idx::Env::Default(), options_.maxConnections, options_.proxyProtocol) {}

IndexServer::~IndexServer() { Stop(); }

void IndexServer::Start(const std::function<void()>& loaded) {
  catalogs_.LoadAll(".", ansi_);
  catalogLines_ = LineCount(catalogs_);
  if (loaded) loaded();
  console_ = std::make_unique<ConsoleLog>(view_);
  queries_ = std::make_unique<net::QueryService>(catalogs_, *console_, ansi_, options_.packageRoot, sizer_,
                                                 options_.maxQueryBytes, options_.maxRequestMemory);
  logs_ = std::make_unique<net::LogService>(
      "Log", net::UploadLimits{options_.maxUploadBytes, options_.minFreeBytes});
  queryServer.Start(options_.bind, options_.queryPort, [this](net::Connection& c) { queries_->Serve(c); });
  logServer.Start(options_.bind, options_.logPort, [this](net::Connection& c) { logs_->Serve(c); });
  console_->Append(idx::TextList{u"启动侦听..."});
  if (ServiceManagerListens()) {
    std::string status = StatusText();
    NotifyServiceManager(ReadyNotice(status));
    status_ = std::make_unique<StatusReporter>(
        [this] { return StatusText(); },
        [](const std::string& line) { NotifyServiceManager(StatusNotice(line)); }, std::move(status));
  }
}

std::string IndexServer::StatusText() const {
  return std::to_string(catalogLines_) + " catalog lines; " + std::to_string(queries_->AnsweredQueries()) +
         " queries answered; " + std::to_string(logs_->StoredUploads()) + " uploads stored, " +
         std::to_string(logs_->RefusedUploads()) + " refused";
}

void IndexServer::Stop(const std::function<void()>& whileWaiting) {
  status_.reset();
  if (!stopping_) NotifyServiceManager(StoppingNotice());
  stopping_ = true;
  view_.StopWaiting();  // connection threads must not wait for a console nobody reads
  queryServer.Stop(whileWaiting);
  logServer.Stop(whileWaiting);
}

std::string ErrorBoxText(const std::string& message) {
  const std::u16string text = idx::FromUtf8(message);
  if (!text.empty() && text.back() > u'.') return message + ".";
  return message;
}

std::string ProgramName(const std::string& argv0) {
  const size_t slash = argv0.find_last_of('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

std::string ApplicationTitle(const std::string& argv0) {
  std::string name = ProgramName(argv0);
  name = name.substr(0, name.find('.'));
  std::u16string text = idx::FromUtf8(name);
  for (size_t i = 1; i < text.size(); ++i) text[i] = LowerUnit(text[i]);
  return idx::ToUtf8(text);
}

}  // namespace shell
