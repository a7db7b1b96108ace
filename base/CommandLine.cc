/*
 * Checks option values by kind and runs getopt_long over the options a program declares. Each
 * declaring method wraps one of the Parse functions in a setter closure bound to the caller's
 * variable and passes it to Add, which keeps the options in declaration order. Parse builds
 * getopt_long's tables from that order, so an option's position, offset by kFirstOptionId, is also
 * its getopt return value. Parse then calls each setter as its option is read and collects the
 * operands. Help lays out the same options in one column. Parse holds a process-wide mutex for its
 * whole run because getopt keeps its state in globals (optind, optarg, optopt, opterr).
 */
#include "base/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <tuple>

namespace idx {
namespace {

// The getopt_long value of the declared option i; above every character, so
// that it never meets a one-letter alias or getopt's own return values.
constexpr int kFirstOptionId = 256;

// Always throws, with a message shaped as "option: reason: 'text'".
[[noreturn]] void Reject(std::string_view option, std::string_view reason, std::string_view text) {
  throw UsageError(std::string(option) + ": " + std::string(reason) + ": '" + std::string(text) + "'");
}

// The value of a non-empty run of ASCII digits; false for anything else or a
// value beyond uint64_t.
bool DecimalValue(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Guards value * 10 + digit against passing kNoLimit. With value 1844674407370955161, digit 5
    // still fits and gives exactly kNoLimit. Digit 6 fails, because (kNoLimit - 6) / 10 is
    // 1844674407370955160.
    if (value > (kNoLimit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Lets ParseCount tell "not a number" apart from an overflow, since DecimalValue returns false for
// both.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// kNoLimit as max means there is no upper bound, and 0 as min means there is no lower one, so the
// message names only the bounds that apply.
std::string RangeReason(uint64_t min, uint64_t max) {
  if (max == kNoLimit) return "must be at least " + std::to_string(min);
  if (min == 0) return "must be at most " + std::to_string(max);
  return "must be from " + std::to_string(min) + " to " + std::to_string(max);
}

// The reason for a value beyond uint64_t.
std::string TooLargeReason(uint64_t min, uint64_t max) {
  // With no upper bound, a range message would wrongly say the value is too small. With a real
  // max, any overflowing value lies above it, so the range message holds.
  return max == kNoLimit ? "too large" : RangeReason(min, max);
}

uint16_t ParsePort(std::string_view option, std::string_view text) {
  uint64_t v = 0;
  // DecimalValue already rejects empty text, signs, spaces and overflow, so the only check left is
  // the 16-bit ceiling.
  if (!DecimalValue(text, v) || v > 65535) Reject(option, "not a port number", text);
  return static_cast<uint16_t>(v);
}

struct Suffix {
  std::string_view text;
  uint64_t factor;
};
// The empty suffix with factor 1 lets a bare number match. Matching is exact and case-sensitive,
// so "k", "KB" or "16 M" find no entry.
constexpr Suffix kSuffixes[] = {{"", 1},       {"K", kKiB}, {"KiB", kKiB}, {"M", kMiB},
                                {"MiB", kMiB}, {"G", kGiB}, {"GiB", kGiB}};

// A function-local static, built on first use, so the mutex exists whatever the order of static
// initialisation.
std::mutex& GetoptMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

uint16_t ParseListenPort(std::string_view option, std::string_view text) { return ParsePort(option, text); }

uint16_t ParseConnectPort(std::string_view option, std::string_view text) {
  const uint16_t port = ParsePort(option, text);
  // ParsePort accepts 0, so this is the only place a connect port differs from a listen port.
  if (port == 0) Reject(option, "not a port to connect to", text);
  return port;
}

uint64_t ParseCount(std::string_view option, std::string_view text, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  if (!AllDigits(text)) Reject(option, "not a number", text);
  // AllDigits has passed at this point, so a failure here can only be an overflow.
  if (!DecimalValue(text, v)) Reject(option, TooLargeReason(min, max), text);
  if (v < min || v > max) Reject(option, RangeReason(min, max), text);
  return v;
}

uint64_t ParseByteCount(std::string_view option, std::string_view text, uint64_t min, uint64_t max) {
  // find_first_not_of returns npos for an all-digit text, and min clamps that to the size. For
  // "16M", digits is 2, number is "16" and suffix is "M".
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string_view number = text.substr(0, digits);
  const std::string_view suffix = text.substr(digits);
  const auto unit = std::find_if(std::begin(kSuffixes), std::end(kSuffixes),
                                 [&](const Suffix& s) { return s.text == suffix; });
  if (number.empty() || unit == std::end(kSuffixes)) Reject(option, "not a byte count", text);
  uint64_t v = 0;
  // The product is checked before it is formed. kNoLimit / kGiB is 2^34 - 1, so "17179869184G"
  // (2^34 GiB) is rejected instead of wrapping to 0.
  if (!DecimalValue(number, v) || v > kNoLimit / unit->factor) Reject(option, TooLargeReason(min, max), text);
  v *= unit->factor;
  if (v < min || v > max) Reject(option, RangeReason(min, max), text);
  return v;
}

std::string ParseDirectory(std::string_view option, std::string_view text) {
  if (text.empty()) throw UsageError(std::string(option) + " needs a directory");
  // The copy then loses its trailing slashes but never shrinks below one character: "a/b//"
  // becomes "a/b" and "///" becomes "/".
  std::string dir(text);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ParseCodePageName(std::string_view option, std::string_view text, const NameCheck& check) {
  if (text.empty()) throw UsageError(std::string(option) + " needs a code page name");
  // The check reports through an Error exception. Its message is re-thrown as a UsageError
  // prefixed with the option, so callers see one kind of fault.
  try {
    check(std::string(text));
  } catch (const Error& e) {
    throw UsageError(std::string(option) + ": " + e.what());
  }
  return std::string(text);
}

std::string ParseAddress(std::string_view option, std::string_view text) {
  if (text.empty()) throw UsageError(std::string(option) + " needs an address");
  return std::string(text);
}

std::pair<std::string, uint16_t> ParseAddressPort(std::string_view option, std::string_view text) {
  const auto wrong = [&] {
    return UsageError(std::string(option) + " needs ADDR:PORT, not '" + std::string(text) + "'");
  };
  // The port follows the last colon, so an IPv6 address may hold colons. In "[::1]:8080" the colon
  // is at 5, the address is "[::1]" and the port is "8080". A colon at 0 leaves no address, and a
  // colon at the end leaves no port.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) throw wrong();
  std::string_view address = text.substr(0, colon);
  if (address.front() == '[') {
    // Rejects "[" and "[]", which hold no address between the brackets.
    if (address.size() < 3 || address.back() != ']') throw wrong();
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string_view::npos) {
    throw wrong();  // an IPv6 address needs its brackets
  }
  // The port is read as a listen port, so 0 is accepted, and its errors name the option.
  return {std::string(address), ParseListenPort(option, text.substr(colon + 1))};
}

std::string FormatByteCount(uint64_t bytes) {
  // Units are tried largest first. 3145728 is not a whole number of GiB but is 3 MiB, giving
  // "3MiB"; 1536 fits no unit and stays "1536". Zero is excluded, since 0 % factor is 0 and would
  // print "0GiB".
  for (const auto& [unit, factor] : {std::pair{"GiB", kGiB}, {"MiB", kMiB}, {"KiB", kKiB}}) {
    if (bytes != 0 && bytes % factor == 0) return std::to_string(bytes / factor) + unit;
  }
  return std::to_string(bytes);
}

const char* ProgramVersion() { return INDEXSERVER_VERSION; }

void CommandLine::Flag(std::string name, bool& target, std::string help, char alias) {
  // The empty meta makes this a no_argument option in Parse; the setter ignores the "" it gets.
  Add({std::move(name), alias, "", std::move(help), [&target](const std::string&) { target = true; }});
}

void CommandLine::ListenPort(std::string name, uint16_t& target, std::string help) {
  // Built before name is moved into the Option; the closure keeps its own copy of "--name" for its
  // messages.
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "N", std::move(help),
       [&target, shown](const std::string& v) { target = ParseListenPort(shown, v); }});
}

void CommandLine::ConnectPort(std::string name, uint16_t& target, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "N", std::move(help),
       [&target, shown](const std::string& v) { target = ParseConnectPort(shown, v); }});
}

void CommandLine::Count(std::string name, uint64_t& target, uint64_t min, uint64_t max, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "N", std::move(help),
       [&target, shown, min, max](const std::string& v) { target = ParseCount(shown, v, min, max); }});
}

void CommandLine::ByteCount(std::string name, uint64_t& target, uint64_t min, uint64_t max,
                            std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "SIZE", std::move(help),
       [&target, shown, min, max](const std::string& v) { target = ParseByteCount(shown, v, min, max); }});
}

void CommandLine::Directory(std::string name, std::string& target, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "DIR", std::move(help),
       [&target, shown](const std::string& v) { target = ParseDirectory(shown, v); }});
}

void CommandLine::File(std::string name, std::string& target, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "FILE", std::move(help), [&target, shown](const std::string& v) {
         if (v.empty()) throw UsageError(shown + " needs a file");
         target = v;
       }});
}

void CommandLine::Files(std::string name, std::vector<std::string>& target, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "FILE", std::move(help), [&target, shown](const std::string& v) {
         if (v.empty()) throw UsageError(shown + " needs a file");
         // Each occurrence appends, so for this kind a repeated option accumulates instead of the
         // last one winning.
         target.push_back(v);
       }});
}

void CommandLine::Choice(std::string name, std::string& target, std::vector<std::string> choices,
                         std::string help) {
  const std::string shown = "--" + name;
  std::string meta;
  // Joins the choices with "|": {"fast", "small"} gives "fast|small". That string serves as both
  // the usage placeholder and the error text.
  for (const std::string& c : choices) meta += (meta.empty() ? "" : "|") + c;
  Add({std::move(name), '\0', meta, std::move(help),
       [&target, shown, meta, choices = std::move(choices)](const std::string& v) {
         for (const std::string& c : choices) {
           if (v == c) {
             target = v;
             return;
           }
         }
         // Reached only when no choice matches exactly, case included.
         throw UsageError(shown + " takes " + meta + ", not '" + v + "'");
       }});
}

void CommandLine::CodePageName(std::string name, std::string& target, std::string help, NameCheck check) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "NAME", std::move(help),
       [&target, shown, check = std::move(check)](const std::string& v) {
         target = ParseCodePageName(shown, v, check);
       }});
}

void CommandLine::Text(std::string name, std::string& target, std::string meta, std::string help,
                       NameCheck check) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', std::move(meta), std::move(help),
       [&target, shown, check = std::move(check)](const std::string& v) {
         if (v.empty()) throw UsageError(shown + " needs a value");
         // UsageError derives from Error, so it must be caught first. It passes through unchanged,
         // letting the check word its own usage message; any other Error gets the option prefix.
         try {
           check(v);
         } catch (const UsageError&) {
           throw;
         } catch (const Error& e) {
           throw UsageError(shown + ": " + e.what());
         }
         target = v;
       }});
}

void CommandLine::Address(std::string name, std::string& target, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "ADDR", std::move(help),
       [&target, shown](const std::string& v) { target = ParseAddress(shown, v); }});
}

void CommandLine::AddressPort(std::string name, std::string& address, uint16_t& port, std::string help) {
  const std::string shown = "--" + name;
  Add({std::move(name), '\0', "ADDR:PORT", std::move(help), [&address, &port, shown](const std::string& v) {
         // Both targets are assigned only after ParseAddressPort returns, so a bad value leaves
         // the address and the port untouched.
         std::tie(address, port) = ParseAddressPort(shown, v);
       }});
}

void CommandLine::Add(Option option) {
  // A name containing '=' could never match, because Parse cuts the given text at '='.
  assert(!option.name.empty() && option.name.find('=') == std::string::npos);
  // Only flags may have an alias. ':' and '-' are excluded because they carry meaning in getopt's
  // short-option string.
  assert(option.alias == '\0' || (option.meta.empty() && option.alias != ':' && option.alias != '-'));
  // Names and aliases must be unique, or Parse could not tell which option it was handed. These
  // checks run only when NDEBUG is unset.
  assert(std::none_of(options_.begin(), options_.end(), [&](const Option& o) {
    return o.name == option.name || (option.alias != '\0' && o.alias == option.alias);
  }));
  options_.push_back(std::move(option));
}

std::vector<std::string> CommandLine::Parse(const std::vector<std::string>& args) const {
  // getopt_long wants writable, null-terminated argv; it gets a copy.
  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  // getopt_long never reads argv[0], so a placeholder fills it and args become argv[1..].
  strings.emplace_back("program");
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after strings is complete, so no reallocation can move them;
  // strings must outlive the parse.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(strings.size());

  std::vector<option> longOptions;
  // "-": operands come back in order as 1, whatever POSIXLY_CORRECT says;
  // ":": a missing value comes back as ':'.
  std::string shortOptions = "-:";
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    // flag is nullptr, so getopt_long returns val itself. The third declared option returns 258.
    longOptions.push_back({o.name.c_str(), o.meta.empty() ? no_argument : required_argument, nullptr,
                           kFirstOptionId + static_cast<int>(i)});
    if (o.alias != '\0') shortOptions += o.alias;
  }
  // getopt_long stops at this all-zero entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> operands;
  // Held until Parse returns or throws, setters included, so no other parse can move optind
  // midway.
  const std::lock_guard<std::mutex> lock(GetoptMutex());
  optind = 0;  // 0, not 1: glibc then also forgets a half-read "-abc" of an earlier parse
  opterr = 0;  // faults are reported by the messages below
  for (;;) {
    int longIndex = -1;
    const int c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), &longIndex);
    // -1 comes after the last argument or at "--". In the second case, optind points past "--" to
    // the operands that follow.
    if (c == -1) break;
    // Because shortOptions starts with "-", each non-option argument comes back here in its place,
    // with optarg pointing at it.
    if (c == 1) {
      operands.emplace_back(optarg);
    } else if (c == ':' || c == '?') {
      // A long option given a value it does not take, or not given one it
      // needs. glibc returns '?' for the first and ':' for the second;
      // the BSD-derived getopt_long of other C libraries returns ':' for
      // both, so the option itself tells which.
      const Option* named = nullptr;
      // For a long option, optopt holds its val, which maps back to its index. For an alias, it
      // holds the letter. For an unknown long option, it is 0.
      if (optopt >= kFirstOptionId && static_cast<size_t>(optopt - kFirstOptionId) < options_.size()) {
        named = &options_[static_cast<size_t>(optopt - kFirstOptionId)];
      }
      for (const Option& o : options_) {
        if (named == nullptr && optopt != 0 && o.alias == optopt) named = &o;
      }
      if (named != nullptr) {
        throw UsageError("--" + named->name + (named->meta.empty() ? " takes no value" : " needs a value"));
      }
      // An unknown short option: optopt holds the letter.
      if (optopt != 0)
        throw UsageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
      // The argument just read, cut at '=' so a value is not echoed: "--colour=red" gives "unknown
      // option '--colour'".
      const std::string given = argv[optind - 1];
      throw UsageError("unknown option '" + given.substr(0, given.find('=')) + "'");
    } else if (c >= kFirstOptionId) {
      const Option& o = options_[static_cast<size_t>(c - kFirstOptionId)];
      // The argument that named the option: the one before a separate value.
      const bool separateValue = optarg != nullptr && optarg == argv[optind - 1];
      const std::string given = argv[optind - (separateValue ? 2 : 1)];
      const std::string name = given.substr(0, given.find('='));
      // getopt_long accepts unique abbreviations. Comparing the given name with the full one
      // rejects them, so "--query" for "--query-port" is reported as unknown.
      if (name != "--" + o.name) throw UsageError("unknown option '" + name + "'");
      o.set(optarg != nullptr ? std::string(optarg) : std::string());
    } else {
      // Any other value is an alias letter. getopt returns only letters that appear in
      // shortOptions, which is what the assert expects.
      const auto alias = std::find_if(options_.begin(), options_.end(),
                                      [&](const Option& o) { return o.alias != '\0' && o.alias == c; });
      assert(alias != options_.end());
      alias->set(std::string());
    }
  }
  // The arguments left after "--" are operands, in their order.
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[static_cast<size_t>(i)]);
  return operands;
}

std::string CommandLine::Help() const {
  std::vector<std::string> heads;
  size_t width = 0;
  bool bytes = false;
  for (const Option& o : options_) {
    // Gives "  -h, --help" for an aliased flag and "  --port N" for an option with a value.
    std::string head = "  ";
    if (o.alias != '\0') head += std::string("-") + o.alias + ", ";
    head += "--" + o.name;
    if (!o.meta.empty()) head += " " + o.meta;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
    // Set when any option shows SIZE, so the byte count rule is printed once, after all options.
    bytes = bytes || o.meta == "SIZE";
  }
  // Descriptions start two spaces past the widest head. With heads of 12 and 10 characters, the
  // column is 14, and the shorter head gets 4 spaces of padding.
  const size_t column = width + 2;
  std::string text;
  for (size_t i = 0; i < options_.size(); ++i) {
    text += heads[i];
    text.append(column - heads[i].size(), ' ');
    for (const char c : options_[i].help) {
      text += c;
      // Each later line of a multi-line help is indented to the same column.
      if (c == '\n') text.append(column, ' ');
    }
    text += '\n';
  }
  if (bytes) {
    text +=
        "\n"
        "SIZE is a number of bytes, optionally followed by K, M or G (or KiB, MiB,\n"
        "GiB) for units of 1024, 1024^2 or 1024^3 bytes: 16M is 16777216.\n";
  }
  return text;
}

}  // namespace idx
