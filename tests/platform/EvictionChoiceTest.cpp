// Which connection gives way: grouping by address (two hosts of one IPv6 LAN
// share a /64 but are two groups), then the group holding the most, then the
// caller's key; the wider prefixes (/24, /64); and the bounded memory of
// prefixes that gave way.

#include <gtest/gtest.h>

#include "platform/EvictionChoice.h"

namespace mirava {
namespace {

// Addresses are compared in canonical form, so spelling does not split a group, and an IPv4-mapped
// address joins its plain IPv4 one. Text that is no address is its own group, unchanged.
TEST(EvictionChoice, EveryAddressIsAGroupOfItsOwnSoTwoHostsOfALANAreTwo) {
  struct Case {
    std::string address;
    std::string group;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd"},
      {"2001:0db8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::1"},
      {"2001:db8:1:2::2", "2001:db8:1:2::2"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkGroup(c.address), c.group) << c.address;
}

// The largest group is found first and the lowest key wins inside it. In the second case
// 2001:db8::2 has the lowest progress, 1, but stands alone; the two spellings of 2001:db8::1 make
// a group of two, whose lower progress is 5. With groups of equal size the key decides among all
// their members, and no candidates give a default-made Connection.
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
      {"two hosts of one /64 are two groups",
       {{"10.0.0.1", 4}, {"2001:db8::1", 2}, {"2001:db8::2:3", 3}},
       {"2001:db8::1", 2}},
      {"one IPv6 address written two ways is one group",
       {{"2001:db8::1", 5}, {"2001:0db8:0:0:0:0:0:1", 6}, {"2001:db8::2", 1}},
       {"2001:db8::1", 5}},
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
        [](const Connection& item, const std::string&) { return item.progress; });
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }
}

TEST(EvictionChoice, KeyMayWeighTheGroup) {
  struct Connection {
    std::string host;
    int progress = 0;
  };
  // Groups holding as many: the one the key ranks first, here by a weight of the group.
  const std::vector<Connection> candidates{{"10.0.0.1", 1}, {"10.0.0.2", 5}, {"10.0.0.2", 6}, {"10.0.0.3", 2}, {"10.0.0.3", 3}};
  auto chosen = evictionChoice(
      candidates, [](const Connection& item) { return item.host; },
      [](const Connection& item, const std::string& group) {
        return std::pair<int, int>{group == "10.0.0.2" ? 0 : 1, item.progress};
      });
  EXPECT_EQ(chosen.progress, 5) << "a group holding two, ranked first by its weight";
}

// The host part is cleared and the length appended. A mapped address is cut as IPv4, to a /24; cut
// as IPv6, all of them would fall into one /64.
TEST(EvictionChoice, APrefixIsTheIPv4SlashTwentyFourOrTheIPv6SlashSixtyFour) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.0/24"},
      {"192.168.1.254", "192.168.1.0/24"},
      {"::ffff:192.168.1.20", "192.168.1.0/24"},
      {"192.168.2.20", "192.168.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkPrefix(c.address), c.prefix) << c.address;
}

TEST(YieldHistory, CountsPerPrefixForgetsAfterItsMemoryAndKeepsTheBusiestThroughAFlood) {
  // Remembers for 60 seconds, with 4096 cells to a row.
  YieldHistory history(60, 4096);
  history.add("2001:db8::1", 0);
  history.add("2001:0db8::2:1", 10);
  history.add("10.0.0.1", 10);
  EXPECT_EQ(history.count("2001:db8::1", 10), 2u) << "one /64, however many addresses and however written";
  // Exactly 60 seconds after the entry at 10 it still counts; at 70.5 it is gone.
  EXPECT_EQ(history.count("10.0.0.77", 70), 1u) << "one /24";
  EXPECT_EQ(history.count("10.0.0.1", 70.5), 0u) << "forgotten a minute after it last gave way";
  history.add("10.0.0.1", 80);
  EXPECT_EQ(history.count("10.0.0.1", 80), 1u) << "counted afresh";

  // Twice as many new prefixes as a row has cells, each once.
  const auto size = history.size();
  for (int i = 0; i < 8192; ++i) history.add("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", 81);
  EXPECT_EQ(history.count("10.0.0.1", 82), 2u) << "the busiest stays counted";
  EXPECT_LE(history.count("10.200.0.1", 82), 1u) << "one never seen reads as at most one of the flood";
  // The memory is fixed: 8192 new prefixes do not make it grow.
  EXPECT_EQ(history.size(), size);
}

// In fd00:6d:0:ffff:1::1 the /48 keeps the first three groups, fd00:6d:0, and the zero third group
// folds into the "::" of the result.
TEST(NetworkBlock, IsTheSlash16OrTheSlash48) {
  struct Case {
    const char* address;
    const char* block;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.0.0/16"},
      {"::ffff:10.1.2.3", "10.1.0.0/16"},
      {"2001:db8:1:2::7", "2001:db8:1::/48"},
      {"fd00:6d:0:ffff:1::1", "fd00:6d::/48"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkBlock(c.address), c.block) << c.address;
}

}  // namespace
}  // namespace mirava
