// The runtime this host serves connections from: event loops (epoll).
#pragma once

#include "net/LoopServer.h"

namespace net {

using Server = LoopServer;

}  // namespace net
