/*
 * Closes an owned descriptor once and turns an error number into a thrown idx::Error.
 */
#include "net/Socket.h"

#include <unistd.h>

#include "index/Error.h"

namespace net {

void Socket::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ThrowSystemError(const std::string& context, int err) {
  throw idx::Error(context + ": " + idx::SystemReason(err));
}

}  // namespace net
