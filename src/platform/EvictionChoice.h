#pragma once
// Which open connection a new one takes the place of when a server is full:
// of the candidates (connections that may be replaced), the one longest
// without progress from the network group holding the most of them, so one
// host (or one IPv6 /64, where a host has addresses to spare) cannot hold
// every place. Ties between groups go to the candidate longest without
// progress. Pure; each server calls it on its own queue.

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mirava {

// The group of a remote address text: an IPv4 address (IPv4-mapped IPv6
// included) stands for itself, an IPv6 address for its /64. Text that is no
// address is a group of its own.
inline std::string networkGroup(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  const unsigned char* b = v6.s6_addr;
  char text[64];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  } else {
    std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7]);
  }
  return text;
}

// `host(item)` is the remote address text, `stale(item)` a number that grows
// with each connection's last progress (smaller: longer without). Nothing
// when there is no candidate.
template <class Item, class Host, class Stale>
Item evictionChoice(const std::vector<Item>& candidates, Host host, Stale stale) {
  struct Group {
    std::size_t count = 0;
    const Item* stalest = nullptr;
  };
  std::map<std::string, Group> groups;
  for (const auto& item : candidates) {
    auto& group = groups[networkGroup(host(item))];
    ++group.count;
    if (!group.stalest || stale(item) < stale(*group.stalest)) group.stalest = &item;
  }
  const Group* chosen = nullptr;
  for (const auto& [name, group] : groups) {
    if (!chosen || group.count > chosen->count ||
        (group.count == chosen->count && stale(*group.stalest) < stale(*chosen->stalest))) {
      chosen = &group;
    }
  }
  return chosen ? *chosen->stalest : Item{};
}

}  // namespace mirava
