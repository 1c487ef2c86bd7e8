// Which connection gives way: grouping by network (an IPv6 host has a /64 of
// addresses to spare), then the group holding the most, then the one longest
// without progress.

#include <gtest/gtest.h>

#include "platform/EvictionChoice.h"

namespace mirava {
namespace {

TEST(EvictionChoice, AddressesGroupByHostForIPv4AndBySlash64ForIPv6) {
  struct Case {
    std::string address;
    std::string group;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:0db8:0001:0002::/64"},
      {"2001:db8:1:2::1", "2001:0db8:0001:0002::/64"},
      {"fe80::1", "fe80:0000:0000:0000::/64"},
      {"::1", "0000:0000:0000:0000::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkGroup(c.address), c.group) << c.address;
}

TEST(EvictionChoice, BusiestGroupGivesWayWithItsLongestWithoutProgress) {
  struct Connection {
    std::string host;
    int progress = 0;
    bool operator==(const Connection&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<Connection> candidates;
    Connection chosen;
  };
  const Case cases[] = {
      {"privacy addresses of one /64 count as one host",
       {{"10.0.0.1", 1}, {"2001:db8::1", 2}, {"2001:db8::2:3", 3}},
       {"2001:db8::1", 2}},
      {"mapped and plain IPv4 are one host",
       {{"::ffff:10.0.0.2", 5}, {"10.0.0.2", 4}, {"10.0.0.1", 1}},
       {"10.0.0.2", 4}},
      {"a tie goes to the longest without progress",
       {{"10.0.0.1", 3}, {"10.0.0.2", 2}, {"10.0.0.3", 7}},
       {"10.0.0.2", 2}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    auto chosen = evictionChoice(
        c.candidates, [](const Connection& item) { return item.host; },
        [](const Connection& item) { return item.progress; });
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace mirava
