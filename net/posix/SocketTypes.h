// A socket as POSIX names it: a file descriptor.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace net {

using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;

// Send flags: no SIGPIPE for a peer that has gone, and "more follows" (the
// kernel may hold a piece back to fill a segment).
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline constexpr int kSendMore = MSG_MORE;

}  // namespace net
