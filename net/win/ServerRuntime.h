// The runtime this host serves connections from: a thread per connection
// over the same request sessions as the event loops elsewhere.
#pragma once

#include "net/TcpServer.h"

namespace net {

using Server = TcpServer;

}  // namespace net
