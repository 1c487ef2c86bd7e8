#pragma once
// Which open connection a new one takes the place of when a server is full:
// of the candidates (connections that may be replaced), one from the network
// group holding the most of them, so one host cannot hold every place. Between groups holding as
// many, and within the chosen group, the caller's key decides: the smallest
// gives way. networkPrefix() names the wider group a host cannot leave by
// changing its address (an IPv4 /24, an IPv6 /64); YieldHistory remembers
// which prefixes keep coming back after giving way. Pure; each server calls
// it on its own queue.

#include <arpa/inet.h>

#include <cstddef>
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

// How often each network group gave way lately, groups named by `group`
// (networkPrefix by default, so that one rotating its addresses inside a
// prefix stays known). A group is forgotten `memory` seconds after it last
// gave way; at most `capacity` are kept (the one quiet longest is forgotten
// first), so a peer with many groups costs a bounded amount.
class YieldHistory {
 public:
  using Group = std::string (*)(const std::string& address);
  explicit YieldHistory(double memory, std::size_t capacity = 4096, Group group = networkPrefix)
      : memory_(memory), capacity_(capacity), group_(group) {}

  void add(const std::string& address, double now) {
    const std::string prefix = group_(address);
    if (!entries_.count(prefix) && entries_.size() >= capacity_) {
      auto quietest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last < quietest->second.last) quietest = it;
      }
      entries_.erase(quietest);
    }
    auto& entry = entries_[prefix];
    if (now - entry.last > memory_) entry.count = 0;
    ++entry.count;
    entry.last = now;
  }

  // Of the group of `address`.
  std::size_t count(const std::string& address, double now) const {
    auto found = entries_.find(group_(address));
    if (found == entries_.end() || now - found->second.last > memory_) return 0;
    return found->second.count;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t count = 0;
    double last = 0;
  };
  double memory_;
  std::size_t capacity_;
  Group group_;
  std::map<std::string, Entry> entries_;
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
