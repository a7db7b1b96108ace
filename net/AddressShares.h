// AddressShares: how many connections each client address holds, against
// a limit per address, so that one address cannot take every connection.
// Both runtimes count with it.
// Thread safety: none; the owner serialises the calls (its own lock).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

namespace net {

class AddressShares {
 public:
  // Counts a connection from `address`; false (nothing counted) when the
  // address already holds `limit`.
  bool Take(const std::string& address, size_t limit) {
    size_t& held = held_[address];
    if (held >= limit) {
      if (held == 0) held_.erase(address);
      return false;
    }
    ++held;
    return true;
  }
  // Gives back a connection Take counted.
  void Return(const std::string& address) {
    const auto it = held_.find(address);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::unordered_map<std::string, size_t> held_;
};

}  // namespace net
