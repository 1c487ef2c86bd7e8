#pragma once
// Which open connection a new one takes the place of when a server is full:
// of the candidates (connections that may be replaced), one from the network
// group holding the most of them, so one host cannot hold every place. Between groups holding as
// many, and within the chosen group, the caller's key decides: the smallest
// gives way. networkPrefix() names the wider group a host cannot leave by
// changing its address (an IPv4 /24, an IPv6 /64), networkBlock() the one
// around many prefixes of one site; YieldHistory remembers which keep coming
// back after giving way. Pure; each server calls
// it on its own queue.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace mirava {

// The group of a remote address text: every address stands for itself
// (IPv4-mapped IPv6 as its IPv4 address, IPv6 in one canonical form). Not
// the /64: on a LAN every host shares it, so a hostile host would share the
// group of the iPad beside it. Text that is no address is a group of its own.
inline std::string networkGroup(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  const unsigned char* b = v6.s6_addr;
  char text[64];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  } else if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) {
    return address;
  }
  return text;
}

// The network prefix of a remote address text: an IPv4 address (also
// IPv4-mapped IPv6) as its /24, an IPv6 address as its /64, the masks below
// which one host on a LAN holds as many addresses as it likes (an IPv6 host
// picks any address of its /64). Text that is no address stands for itself.
inline std::string networkPrefix(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  const unsigned char* b = nullptr;
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    return address;
  } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    b = v6.s6_addr + 12;
  }
  char text[64];
  if (b) {
    std::snprintf(text, sizeof text, "%u.%u.%u.0/24", b[0], b[1], b[2]);
    return text;
  }
  in6_addr masked{};
  std::memcpy(masked.s6_addr, v6.s6_addr, 8);
  if (!::inet_ntop(AF_INET6, &masked, text, sizeof text)) return address;
  return std::string(text) + "/64";
}

// The network block of a remote address text: an IPv4 address as its /16,
// an IPv6 address as its /48, the prefixes a site is given to route its own
// networks in. A peer that owns many /24s or /64s (a router's delegated
// prefix) holds them inside one block; one on the iPad's own LAN shares its
// block. Text that is no address stands for itself.
inline std::string networkBlock(const std::string& address) {
  const std::string prefix = networkPrefix(address);
  if (prefix == address) return address;
  if (prefix.ends_with("/24")) return prefix.substr(0, prefix.rfind('.', prefix.rfind('.') - 1)) + ".0.0/16";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  in6_addr masked{};
  std::memcpy(masked.s6_addr, v6.s6_addr, 6);
  char text[64];
  if (!::inet_ntop(AF_INET6, &masked, text, sizeof text)) return address;
  return std::string(text) + "/48";
}

// How often each network group gave way lately, groups named by `group`
// (networkPrefix by default, so that one rotating its addresses inside a
// prefix stays known). A group is forgotten `memory` seconds after it last
// gave way. The counts live in a fixed table of `rows` x `width` cells (a
// count-min sketch with conservative update): a group's count is the
// smallest of its cells, one per row, so it is never below the truth and
// only groups sharing every cell with busier ones read high. However many
// groups come, and however briefly, the memory stays the same size and the
// groups that gave way most stay counted: a flood of new groups cannot
// wash them out, as it could a table that forgets its quietest entries.
class YieldHistory {
 public:
  using Group = std::string (*)(const std::string& address);
  static constexpr std::size_t rows = 4;
  explicit YieldHistory(double memory, std::size_t width = 4096, Group group = networkPrefix)
      : memory_(memory), width_(width), group_(group), cells_(rows * width) {}

  void add(const std::string& address, double now) {
    std::size_t at[rows];
    cellsOf(group_(address), at);
    const std::size_t next = smallest(at, now) + 1;
    for (std::size_t i : at) {
      auto& cell = cells_[i];
      if (live(cell, now) < next) cell.count = static_cast<std::uint32_t>(next);
      cell.last = now;
    }
  }

  // Of the group of `address`.
  std::size_t count(const std::string& address, double now) const {
    std::size_t at[rows];
    cellsOf(group_(address), at);
    return smallest(at, now);
  }

  // Cells of memory, whatever has been added.
  std::size_t size() const { return cells_.size(); }

 private:
  struct Cell {
    double last = 0;
    std::uint32_t count = 0;
  };
  std::size_t live(const Cell& cell, double now) const { return now - cell.last > memory_ ? 0 : cell.count; }
  std::size_t smallest(const std::size_t (&at)[rows], double now) const {
    std::size_t least = live(cells_[at[0]], now);
    for (std::size_t i : at) least = std::min(least, live(cells_[i], now));
    return least;
  }
  // One cell per row, from two independent hashes of the group's text.
  void cellsOf(const std::string& name, std::size_t (&at)[rows]) const {
    std::uint64_t h1 = 1469598103934665603ull;
    std::uint64_t h2 = 0x9E3779B97F4A7C15ull;
    for (unsigned char c : name) {
      h1 = (h1 ^ c) * 1099511628211ull;
      h2 = (h2 ^ c) * 0xBF58476D1CE4E5B9ull;
      h2 ^= h2 >> 31;
    }
    h2 |= 1;
    for (std::size_t r = 0; r < rows; ++r) at[r] = r * width_ + (h1 + r * h2) % width_;
  }
  double memory_;
  std::size_t width_;
  Group group_;
  std::vector<Cell> cells_;
};

// `host(item)` is the remote address text; `key(item, group)` a comparable
// value for the item in its network group, smallest giving way first.
// Nothing when there is no candidate.
template <class Item, class Host, class Key>
Item evictionChoice(const std::vector<Item>& candidates, Host host, Key key) {
  using KeyType = decltype(key(candidates.front(), std::string()));
  struct Group {
    std::size_t count = 0;
    const Item* first = nullptr;
    KeyType firstKey{};
  };
  std::map<std::string, Group> groups;
  for (const auto& item : candidates) {
    const std::string name = networkGroup(host(item));
    auto& group = groups[name];
    ++group.count;
    auto itemKey = key(item, name);
    if (!group.first || itemKey < group.firstKey) {
      group.first = &item;
      group.firstKey = itemKey;
    }
  }
  const Group* chosen = nullptr;
  for (const auto& [name, group] : groups) {
    if (!chosen || group.count > chosen->count || (group.count == chosen->count && group.firstKey < chosen->firstKey)) {
      chosen = &group;
    }
  }
  return chosen ? *chosen->first : Item{};
}

}  // namespace mirava
