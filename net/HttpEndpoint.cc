#include "net/HttpEndpoint.h"

#include <algorithm>
#include <cctype>

namespace net {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the comma-separated `value` holds `token`, ignoring case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether `s` is a token, as field names and methods must be: one or more
// of the visible characters that are not delimiters.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// Whether a field value holds a control character other than a tab (a bare
// CR above all, which some readers take for a line end).
bool HasControl(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The end of the head (the byte after its blank line) in `bytes`, or npos.
// Lines may end in LF alone, as tolerant servers accept.
size_t HeadEnd(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::string HttpStatusText(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 431:
      return "431 Request Header Fields Too Large";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(status) + " Status";
  }
}

class HttpEndpoint::Session final : public RequestSession {
 public:
  explicit Session(const HttpEndpoint& endpoint) : endpoint_(endpoint) {}

  ParseStatus Feed(Buffer& input, std::string& reply) override {
    if (input.ReadableBytes() == 0) return ParseStatus::kNeedMore;
    const std::string_view bytes = input.View();
    const size_t end = HeadEnd(bytes);
    if (end == std::string_view::npos) {
      if (bytes.size() < kMaxHeadBytes) return ParseStatus::kNeedMore;
      Refuse(431, reply);
      input.Retrieve(bytes.size());
      return ParseStatus::kDone;
    }
    if (end > kMaxHeadBytes) {
      Refuse(431, reply);
      input.Retrieve(bytes.size());
      return ParseStatus::kDone;
    }
    Answer(bytes.substr(0, end), reply);
    input.Retrieve(closeAfterReply_ ? bytes.size() : end);
    return ParseStatus::kDone;
  }

  ParseStatus Finish(std::string&) override {
    reason_ = "connection closed within a request head";
    return ParseStatus::kInvalid;
  }

  const std::string& Reason() const override { return reason_; }
  bool CloseAfterReply() const override { return closeAfterReply_; }

 private:
  void Answer(std::string_view head, std::string& reply) {
    const size_t lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      Refuse(400, reply);
      return;
    }
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || !IsToken(method)) {
      Refuse(400, reply);
      return;
    }
    bool keepAlive = version == "HTTP/1.1";
    bool body = false;
    std::string_view fields = head.substr(lineEnd + 1);
    while (!fields.empty()) {
      const size_t nl = fields.find('\n');
      std::string_view field = fields.substr(0, nl);
      fields.remove_prefix(nl == std::string_view::npos ? fields.size() : nl + 1);
      if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
      if (field.empty()) break;
      // A line that begins with a blank continues the one before (obsolete
      // folding), and a blank between a name and its colon hides the name
      // from one reader and not from another: either way two readers would
      // see different requests (a body taken for the next request), so
      // neither is read on.
      const size_t colon = field.find(':');
      if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
        Refuse(400, reply);
        return;
      }
      const std::string_view name = field.substr(0, colon);
      std::string_view value = field.substr(colon + 1);
      if (HasControl(value)) {
        Refuse(400, reply);
        return;
      }
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (EqualsIgnoringCase(name, "connection")) {
        if (HasToken(value, "close")) keepAlive = false;
        if (HasToken(value, "keep-alive")) keepAlive = true;
      } else if (EqualsIgnoringCase(name, "transfer-encoding") ||
                 (EqualsIgnoringCase(name, "content-length") && value != "0")) {
        body = true;
      }
    }
    // A body is never read: it would be taken for the next request.
    if (body) {
      Refuse(400, reply);
      return;
    }
    closeAfterReply_ = !keepAlive;
    const bool head_only = method == "HEAD";
    if (method != "GET" && !head_only) {
      Respond(HttpResponse{405, "text/plain; charset=utf-8", "only GET and HEAD\n"}, reply, head_only,
              "Allow: GET, HEAD\r\n");
      return;
    }
    target = target.substr(0, target.find('?'));
    Respond(endpoint_.handler_(target), reply, head_only);
  }

  // Answers `status` to a request that cannot be read on, then closes.
  void Refuse(int status, std::string& reply) {
    closeAfterReply_ = true;
    Respond(HttpResponse{status, "text/plain; charset=utf-8", HttpStatusText(status) + "\n"}, reply, false);
  }

  void Respond(const HttpResponse& response, std::string& reply, bool headOnly, std::string_view extra = {}) {
    reply += "HTTP/1.1 " + HttpStatusText(response.status) + "\r\nContent-Type: " + response.contentType +
             "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
    reply += extra;
    if (closeAfterReply_) reply += "Connection: close\r\n";
    reply += "\r\n";
    if (!headOnly) reply += response.body;
  }

  const HttpEndpoint& endpoint_;
  std::string reason_;
  bool closeAfterReply_ = false;
};

std::unique_ptr<RequestSession> HttpEndpoint::NewSession() const { return std::make_unique<Session>(*this); }

}  // namespace net
