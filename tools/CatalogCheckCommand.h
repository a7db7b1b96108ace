// The catalog check as a command: loads a directory's five platform
// catalogs as the server does and prints the line counts of every catalog,
// then each finding as "<file>:<line>: error|warning|missing: <text>", then
// the totals. Both catalogcheck and "indexcatalog check" run it.
// Exit status: 0 when nothing would abandon a query (warnings and missing
// archives allowed), 1 when a file does not load or a record is broken,
// 2 for a bad command line.
// Thread safety: one run at a time per process (it parses options).
#pragma once

#include <string>
#include <vector>

#include "base/CommandLine.h"

// Runs the check with `args` (the options and operands after the program's
// name); `program` names the program in its usage and messages.
int RunCatalogCheck(const std::string& program, const std::vector<std::string>& args);

// Declares --codepage on `cl` as every catalog tool takes it: the code page
// of `files` (such as "catalog files") without a byte-order mark, checked by
// idx::CheckCodePageName, the host's ANSI code page named as the default.
void CodePageOption(idx::CommandLine& cl, std::string& target, const std::string& files);
