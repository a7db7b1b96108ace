// HttpEndpoint: a small HTTP/1.x responder for the operator's endpoints
// (the metrics and the health check), served as a RequestSession by the
// same runtime as the services, with the same drain and timeouts, limits
// and a reserve of its own: short timeouts and a few connections per
// address, so that no client holds it long, and a reserve of slots past the
// limit, each for one request from an address that holds no other
// connection and for a second at most, so that a health check is answered
// while others hold every ordinary slot (shell/IndexServer.cc sets them). A
// reserve rather than closing the oldest connection for a new one: a client
// that reconnects at once would then close the checks too.
// It reads request heads only: a request line and header fields, at most
// kMaxHeadBytes, then answers from a handler. GET and HEAD are answered
// (HEAD without the body), other methods get 405, a request that carries
// a body 400, a malformed head 400 and one too large 431, each of those
// three closing the connection after the reply. Malformed includes what two
// readers could take for different requests: a blank between a field's
// name and its colon, a line folded onto the one before (one that begins
// with a blank), a field name that is not a token, a control character
// other than a tab in a field's value. Connections persist as
// HTTP/1.1 says (closed after the reply for HTTP/1.0 without keep-alive,
// or when the client asks with "Connection: close").
// Thread safety: the handler is called on the thread serving a connection,
// from many at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/RequestSession.h"

namespace net {

struct HttpResponse {
  int status = 200;  // 200, 404, 503, ...
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET (or HEAD) of `path`, the request target without its query.
using HttpHandler = std::function<HttpResponse(std::string_view path)>;

class HttpEndpoint {
 public:
  static constexpr size_t kMaxHeadBytes = 8192;

  explicit HttpEndpoint(HttpHandler handler) : handler_(std::move(handler)) {}

  // A connection's session. The endpoint must outlive it.
  std::unique_ptr<RequestSession> NewSession() const;

 private:
  class Session;
  HttpHandler handler_;
};

// "200 OK", "404 Not Found", ...: the status line's code and reason.
std::string HttpStatusText(int status);

}  // namespace net
