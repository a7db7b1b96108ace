// QueryService: the driver-update query handler. One run reads a query (a
// counted line list: the platform key, then the device list), shows it on
// the console, matches it against the catalog the key selects, shows the
// answer and sends it as a reply in the ANSI code page.
// Thread safety: Serve may run on many connection threads at
// once; it only reads the catalogs, which must not change while serving.
#pragma once

#include <string>
#include <string_view>

#include "index/CodePage.h"
#include "index/FileSizer.h"
#include "index/PlatformCatalog.h"
#include "net/Connection.h"
#include "net/ConsoleSink.h"

namespace net {

// The five platform keys written one after another; a key selects the
// catalog at whose position it first occurs.
inline constexpr std::u16string_view kDispatch = u"5x867x867x648x868x64";

// The catalog position 0..4 that `key` selects, or -1 for none.
int SelectCatalog(std::u16string_view key);

class QueryService {
 public:
  QueryService(const idx::Catalogs& catalogs, ConsoleSink& console, const idx::CodePage& ansi,
               std::string packageRoot, const idx::FileSizer& sizer);

  // One run of the handler. Throws on any failure; nothing is sent then.
  void Serve(Connection& connection);

  // The answer text form for a query (key line first), without the network
  // and the console: what Serve sends after the count line.
  idx::TextList Answer(idx::TextList& request) const;

 private:
  const idx::Catalogs& catalogs_;
  ConsoleSink& console_;
  const idx::CodePage& ansi_;
  std::string packageRoot_;
  const idx::FileSizer& sizer_;
};

}  // namespace net
