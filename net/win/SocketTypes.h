// A socket as Winsock names it: a SOCKET handle.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <sys/types.h>

namespace net {

using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;

// Send flags: Windows raises no signal for a peer that has gone and has no
// "more follows" hint.
inline constexpr int kSendNoSignal = 0;
inline constexpr int kSendMore = 0;

// The errno value (EAGAIN, ECONNRESET, EMFILE, ...) for a Winsock error
// number, so that socket failures read the same on every host.
int ErrnoFromSocketError(int wsaError);

}  // namespace net
