#include "shell/IndexServer.h"

#include "index/TextRules.h"

namespace shell {

IndexServer::IndexServer(Options options, const idx::CodePage& ansi, ConsoleView& view)
    : queryServer(idx::Env::Default(), options.maxConnections, options.proxyProtocol),
      logServer(idx::Env::Default(), options.maxConnections, options.proxyProtocol),
      options_(std::move(options)),
      ansi_(ansi),
      view_(view) {}

IndexServer::~IndexServer() { Stop(); }

void IndexServer::Start() {
  catalogs_.LoadAll(".", ansi_);
  console_ = std::make_unique<ConsoleLog>(view_);
  queries_ = std::make_unique<net::QueryService>(catalogs_, *console_, ansi_, options_.packageRoot, sizer_,
                                                 options_.maxQueryBytes, options_.maxRequestMemory);
  logs_ = std::make_unique<net::LogService>(
      "Log", net::UploadLimits{options_.maxUploadBytes, options_.minFreeBytes});
  queryServer.Start(options_.bind, options_.queryPort, [this](net::Connection& c) { queries_->Serve(c); });
  logServer.Start(options_.bind, options_.logPort, [this](net::Connection& c) { logs_->Serve(c); });
  console_->Append(idx::TextList{u"启动侦听..."});
}

void IndexServer::Stop(const std::function<void()>& whileWaiting) {
  queryServer.Stop(whileWaiting);
  logServer.Stop(whileWaiting);
}

void IndexServer::Log(const idx::TextList& lines) {
  if (console_) {
    console_->Append(lines);
  } else {
    view_.ShowBlock(lines);
  }
}

std::string ErrorBoxText(const std::string& message) {
  const std::u16string text = idx::FromUtf8(message);
  if (!text.empty() && text.back() > u'.') return message + ".";
  return message;
}

std::string ApplicationTitle(const std::string& argv0) {
  std::string name =
      argv0.substr(argv0.find_last_of('/') == std::string::npos ? 0 : argv0.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  std::u16string text = idx::FromUtf8(name);
  if (!text.empty()) text[0] = idx::UpperUnit(text[0]);
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] >= u'A' && text[i] <= u'Z') text[i] = static_cast<char16_t>(text[i] + 32);
  }
  return idx::ToUtf8(text);
}

}  // namespace shell
