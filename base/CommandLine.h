// CommandLine: the one option parser of the server and its tools. A program
// declares its options, each bound to the variable that receives its value
// and each of one value kind; Parse reads argv[1..] with glibc's getopt_long
// and checks every value by its kind's rule, so that a port, a byte count or
// a directory means the same in every program.
//
// The command line: long options only ("--name VALUE" or "--name=VALUE"),
// spelled in full (an abbreviation would turn ambiguous the day an option
// with the same beginning is added), plus a one-letter alias where one is
// declared ("-h"). Options and operands may be mixed; "--" ends the options.
// The last of a repeated option wins.
//
// Every fault is a UsageError whose message names the option and quotes the
// text, such as "--query-port: not a port number: 'x'". The programs print it
// and their usage on standard error and exit with status 2.
//
// Thread safety: declare options from one thread. Parse may be called from
// any thread: it holds a process-wide mutex around getopt_long, whose state
// is global; nothing else in the process may call getopt meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Error.h"

namespace idx {

// A command line that cannot be used; its message says why.
class UsageError : public Error {
 public:
  using Error::Error;
};

inline constexpr uint64_t kKiB = uint64_t{1} << 10;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The value kinds. `option` is the name shown in messages ("--log-port").
// Each throws UsageError.

// A port to listen on: decimal digits, 0 to 65535. 0 asks the system for any
// free port.
uint16_t ParseListenPort(std::string_view option, std::string_view text);
// A port to connect to: decimal digits, 1 to 65535. Nothing listens on port
// 0, so it is refused here rather than by a failed connection.
uint16_t ParseConnectPort(std::string_view option, std::string_view text);
// A plain count: decimal digits (no sign, no spaces), from `min` to `max`.
uint64_t ParseCount(std::string_view option, std::string_view text, uint64_t min, uint64_t max);
// A number of bytes: decimal digits, optionally followed at once by one of
// the suffixes K or KiB (1024), M or MiB (1024^2), G or GiB (1024^3), from
// `min` to `max`. Suffixes are case-sensitive; no fractions, no decimal
// "KB": "16M" and "16MiB" are both 16777216.
uint64_t ParseByteCount(std::string_view option, std::string_view text, uint64_t min, uint64_t max);
// A directory: any non-empty path, without its trailing slashes ("/" stays).
// Whether it exists is for its user to find out.
std::string ParseDirectory(std::string_view option, std::string_view text);
// Checks a name and throws Error, saying why, unless it names something
// usable (a code page the program can convert with, say).
using NameCheck = std::function<void(const std::string& name)>;
// A non-empty name that `check` accepts; the check's reason follows the
// option's name otherwise.
std::string ParseCodePageName(std::string_view option, std::string_view text, const NameCheck& check);
// A host name or address: any non-empty text, resolved when it is used.
std::string ParseAddress(std::string_view option, std::string_view text);
// "ADDR:PORT", or "[IPv6]:PORT": the address (without brackets) and a
// listening port as ParseListenPort takes it. Throws UsageError
// "<option> needs ADDR:PORT, not '<text>'".
std::pair<std::string, uint16_t> ParseAddressPort(std::string_view option, std::string_view text);

// `bytes` in the largest unit that divides it exactly, in a form
// ParseByteCount reads back: "16MiB", "1GiB", "1000".
std::string FormatByteCount(uint64_t bytes);

// The version the programs report for --version.
const char* ProgramVersion();

class CommandLine {
 public:
  // Declares "--name" (`name` without the dashes), bound to `target`, which
  // keeps its value unless the option is given. `help` describes the option
  // in the usage text; it may run over several lines ("\n").
  void Flag(std::string name, bool& target, std::string help, char alias = '\0');
  void ListenPort(std::string name, uint16_t& target, std::string help);
  void ConnectPort(std::string name, uint16_t& target, std::string help);
  void Count(std::string name, uint64_t& target, uint64_t min, uint64_t max, std::string help);
  void ByteCount(std::string name, uint64_t& target, uint64_t min, uint64_t max, std::string help);
  void Directory(std::string name, std::string& target, std::string help);
  // A file's path, not empty.
  void File(std::string name, std::string& target, std::string help);
  // A file's path, not empty, the option given once or more: each path is
  // appended to `target` in the order given.
  void Files(std::string name, std::vector<std::string>& target, std::string help);
  // One of `choices`, spelled as given.
  void Choice(std::string name, std::string& target, std::vector<std::string> choices, std::string help);
  // A code page's name, checked by `check` (for instance idx::CheckCodePageName).
  void CodePageName(std::string name, std::string& target, std::string help, NameCheck check);
  void Address(std::string name, std::string& target, std::string help);
  // A non-empty text shown as `meta` in the usage text, which `check`
  // accepts (it throws Error saying why not).
  void Text(std::string name, std::string& target, std::string meta, std::string help, NameCheck check);
  // ADDR:PORT (ParseAddressPort) into `address` and `port`.
  void AddressPort(std::string name, std::string& address, uint16_t& port, std::string help);

  // Parses argv[1..]: stores each option's value in its target and returns
  // the operands in the order given. Throws UsageError; targets may then
  // hold some of the values given.
  std::vector<std::string> Parse(const std::vector<std::string>& args) const;

  // The usage text's lines for the declared options, in declaration order,
  // their descriptions in one column, followed by the byte count rule when
  // an option takes one.
  std::string Help() const;

 private:
  struct Option {
    std::string name;   // without the leading "--"
    char alias = '\0';  // a one-letter alias of a flag, or none
    std::string meta;   // the value's placeholder in the usage text; empty for a flag
    std::string help;
    std::function<void(const std::string& value)> set;  // a flag gets ""
  };

  void Add(Option option);

  std::vector<Option> options_;
};

}  // namespace idx
