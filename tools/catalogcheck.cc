// catalogcheck: checks a directory's five platform catalogs before the
// server is started on them (tools/CatalogCheckCommand.h).

#include <string>
#include <vector>

#include "tools/CatalogCheckCommand.h"

int main(int argc, char** argv) {
  return RunCatalogCheck("catalogcheck", std::vector<std::string>(argv + 1, argv + argc));
}
