#include "model/LocalAddresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/TempDir.h"

namespace mirava {
namespace {

InterfaceAddress ipv4(const char* name, const char* address, unsigned int flags = IFF_UP | IFF_RUNNING) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, address, &in.sin_addr), 1);
  sockaddr_storage storage{};
  std::memcpy(&storage, &in, sizeof in);
  return {name, flags, storage};
}

InterfaceAddress ipv6(const char* name, const char* address) {
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, address, &in.sin6_addr), 1);
  sockaddr_storage storage{};
  std::memcpy(&storage, &in, sizeof in);
  return {name, IFF_UP, storage};
}

// The macOS rule, to show the algorithm itself apart from the interface test.
bool enInterfaces(const std::string& name, unsigned int) { return name.starts_with("en"); }

TEST(LocalIPv4s, KeepsUpIPv4EntriesSkippingLinkLocalAndSortsByNameAsText) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> entries;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"link-local and loopback",
       {ipv4("en0", "192.168.1.20"), ipv4("en1", "169.254.10.2"), ipv4("lo0", "127.0.0.1", IFF_UP | IFF_LOOPBACK)},
       {"192.168.1.20"}},
      {"text order", {ipv4("en2", "10.0.0.5"), ipv4("en10", "10.0.0.9")}, {"10.0.0.9", "10.0.0.5"}},
      {"stable within one interface",
       {ipv4("en1", "10.1.0.2"), ipv4("en0", "10.0.0.2"), ipv4("en1", "10.1.0.1"), ipv4("en0", "10.0.0.1")},
       {"10.0.0.2", "10.0.0.1", "10.1.0.2", "10.1.0.1"}},
      {"duplicates stay", {ipv4("en0", "10.0.0.2"), ipv4("en1", "10.0.0.2")}, {"10.0.0.2", "10.0.0.2"}},
      {"down, IPv6, no address, other names",
       {ipv4("en0", "10.0.0.2", IFF_RUNNING), ipv6("en0", "fe80::1"), InterfaceAddress{"en3", IFF_UP, std::nullopt},
        ipv4("bridge0", "10.0.0.3"), ipv4("utun0", "10.0.0.4"), ipv4("awdl0", "10.0.0.5")},
       {}},
      {"169.254 only as prefix", {ipv4("en0", "10.169.254.1")}, {"10.169.254.1"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localIPv4s(c.entries, enInterfaces), c.expected) << c.name;
  }
  EXPECT_TRUE(localIPv4s({ipv4("en0", "10.0.0.2")}, nullptr).empty());
}

TEST(LocalIPv4s, PhysicalInterfacesAreThoseWithADeviceLink) {
  test::TempDir sys;
  for (const char* name : {"eth0", "wlp2s0", "br0", "docker0", "tun0", "lo"}) {
    ASSERT_EQ(::mkdir(sys.file(name).c_str(), 0700), 0);
  }
  for (const char* name : {"eth0", "wlp2s0", "lo"}) {
    ASSERT_EQ(::mkdir(sys.file(std::string(name) + "/device").c_str(), 0700), 0);
  }
  auto test = [&](const std::string& name, unsigned int flags) { return physicalInterface(name, flags, sys.path()); };
  EXPECT_TRUE(test("eth0", IFF_UP));
  EXPECT_TRUE(test("wlp2s0", IFF_UP));
  EXPECT_FALSE(test("lo", IFF_UP | IFF_LOOPBACK));
  for (const char* name : {"br0", "docker0", "tun0", "missing", "", "..", "../eth0", "eth0/..", "."}) {
    EXPECT_FALSE(test(name, IFF_UP)) << name;
  }

  const std::vector<InterfaceAddress> entries{ipv4("wlp2s0", "192.168.1.30"), ipv4("eth0", "192.168.1.20"),
                                              ipv4("br0", "172.17.0.1"),     ipv4("docker0", "172.18.0.1"),
                                              ipv4("tun0", "10.8.0.2"),      ipv4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)};
  EXPECT_EQ(localIPv4s(entries, test), (std::vector<std::string>{"192.168.1.20", "192.168.1.30"}));
}

TEST(LocalIPv4s, TheSystemListHoldsLoopbackWhichIsNeverListed) {
  auto entries = systemInterfaceAddresses();
  ASSERT_TRUE(entries);
  auto loopback = std::find_if(entries->begin(), entries->end(), [](const InterfaceAddress& e) {
    return e.name == "lo" && e.address && e.address->ss_family == AF_INET;
  });
  ASSERT_NE(loopback, entries->end());
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0u);
  EXPECT_EQ(localIPv4s({*loopback}, [](const std::string&, unsigned int) { return true; }),
            std::vector<std::string>{"127.0.0.1"});

  auto addresses = localIPv4s();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 0);
  for (const auto& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  }
}

}  // namespace
}  // namespace mirava
