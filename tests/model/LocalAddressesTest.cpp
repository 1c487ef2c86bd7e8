/*
 * Checks which IPv4 addresses localIPv4s returns and in which order, and which interfaces
 * lanInterface accepts. The first test feeds hand-built entries and a simple name rule to the list
 * function, so filtering and sorting are seen without any real network. The second builds a fake
 * interface tree on disk, asks lanInterface about names in it, then passes that same rule to
 * localIPv4s to see both work together. The last reads the running machine's own interfaces, so it
 * expects only a loopback entry and otherwise checks properties of whatever comes back.
 */
#include "model/LocalAddresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "support/TempDir.h"

namespace mirava {
namespace {

// The defaults describe a working interface; a case passes its own flags to make one down or
// loopback. The check is EXPECT_EQ because the fatal ASSERT form returns without a value and can't
// be used in a function that returns one.
InterfaceAddress ipv4(const char* name, const char* address, unsigned int flags = IFF_UP | IFF_RUNNING) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, address, &in.sin_addr), 1);
  sockaddr_storage storage{};
  // Copying the bytes into zeroed storage avoids writing through a cast pointer. The family field
  // overlaps ss_family, so readers can tell from it which address type the storage holds.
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
  // The entry is up and has an ordinary address, so only the null rule can empty the result: with
  // no rule, no interface is accepted.
  EXPECT_TRUE(localIPv4s({ipv4("en0", "10.0.0.2")}, nullptr).empty());
}

// A /sys/class/net tree as the kernel lays it out, with plain folders and
// files where sysfs has links: only the names are read.
class FakeSysClassNet {
 public:
  const std::string& path() const { return dir_.path(); }
  // An interface folder, with a device link for a physical one.
  FakeSysClassNet& interface(const std::string& name, bool device = false) {
    make(name);
    if (device) make(name + "/device");
    return *this;
  }
  FakeSysClassNet& bridge(const std::string& name, std::initializer_list<const char*> ports) {
    interface(name);
    // The interface folder has to exist first, as mkdir creates one level at a time. Ports are
    // entries by name only, so a port counts as physical only if an interface of that name was
    // added with a device.
    make(name + "/brif");
    for (const char* port : ports) make(name + "/brif/" + port);
    return *this;
  }
  FakeSysClassNet& bond(const std::string& name, const std::string& slaves) {
    interface(name);
    make(name + "/bonding");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // lanInterface reads it. Members are separated by spaces on one line, and an empty list leaves
    // just the newline.
    std::ofstream(dir_.file(name + "/bonding/slaves")) << slaves << "\n";
    return *this;
  }
  // A stacked device (VLAN, macvlan, ...) with lower_<name> links.
  FakeSysClassNet& upper(const std::string& name, std::initializer_list<const char*> lowers) {
    interface(name);
    for (const char* lower : lowers) make(name + "/lower_" + lower);
    return *this;
  }

 private:
  // A fatal failure here leaves only this helper; the test carries on and is reported as failed.
  // Adding the same interface twice fails as well, because the folder already exists.
  void make(const std::string& relative) { ASSERT_EQ(::mkdir(dir_.file(relative).c_str(), 0700), 0) << relative; }
  test::TempDir dir_;
};

TEST(LocalIPv4s, LANInterfacesArePhysicalDevicesAndWhatIsStackedOverThem) {
  FakeSysClassNet sys;
  // lo gets a device entry on purpose: without it, lo would be refused for not being physical, and
  // the loopback case would prove nothing about loopback itself.
  sys.interface("eth0", true).interface("eth1", true).interface("wlp2s0", true).interface("lo", true);
  sys.interface("veth1a2b").interface("vnet0").interface("tun0").interface("wg0");
  // One physical port is enough: br0 is accepted through eth0 although vnet0 has no device, while
  // docker0 has only a port without one. Likewise bond0 counts through eth1 even though eth9 has
  // no folder.
  sys.bridge("br0", {"eth0", "vnet0"})            // a VM host's LAN bridge
      .bridge("docker0", {"veth1a2b"})            // containers only
      .bridge("virbr0", {})                       // no ports at all
      .bond("bond0", "eth1 eth9")                 // one member present
      .bond("bond1", "")                          // no members
      .bond("bond2", "../eth0 ./eth1")            // names that leave the folder
      .upper("eth0.10", {"eth0"})                 // a VLAN
      .upper("bond0.20", {"bond0"})               // a VLAN over a bond
      .bridge("br1", {"bond0.20"})                // a bridge over that
      .upper("docker0.5", {"docker0"})            // a VLAN over a container bridge
      .upper("loopA", {"loopB"})
      .upper("loopB", {"loopA"});                 // a loop ends
  // Nine stacked devices over eth0: deeper than any real stack.
  sys.upper("deep1", {"eth0"});
  // deepN reaches eth0 after N steps down, so deep8 needs eight and is accepted, while deep9 needs
  // nine and is refused. These two cases pin the depth limit from both sides.
  for (int level = 2; level <= 9; ++level) {
    const std::string below = "deep" + std::to_string(level - 1);
    sys.upper("deep" + std::to_string(level), {below.c_str()});
  }

  struct Case {
    const char* name;
    unsigned int flags;
    bool lan;
  };
  const Case cases[] = {
      {"eth0", IFF_UP, true},       {"wlp2s0", IFF_UP, true},     {"br0", IFF_UP, true},
      {"bond0", IFF_UP, true},      {"eth0.10", IFF_UP, true},    {"bond0.20", IFF_UP, true},
      {"br1", IFF_UP, true},        {"deep8", IFF_UP, true},      {"deep9", IFF_UP, false},
      {"lo", IFF_UP | IFF_LOOPBACK, false},
      {"docker0", IFF_UP, false},   {"virbr0", IFF_UP, false},    {"bond1", IFF_UP, false},
      {"bond2", IFF_UP, false},     {"docker0.5", IFF_UP, false}, {"veth1a2b", IFF_UP, false},
      {"tun0", IFF_UP, false},      {"wg0", IFF_UP, false},       {"loopA", IFF_UP, false},
      {"missing", IFF_UP, false},   {"", IFF_UP, false},          {"..", IFF_UP, false},
      {"../eth0", IFF_UP, false},   {"eth0/..", IFF_UP, false},   {".", IFF_UP, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanInterface(c.name, c.flags, sys.path()), c.lan) << c.name;
  }

  // Binds the fake tree's path, since localIPv4s calls its rule with just a name and flags.
  auto test = [&](const std::string& name, unsigned int flags) { return lanInterface(name, flags, sys.path()); };
  const std::vector<InterfaceAddress> entries{ipv4("wlp2s0", "192.168.1.30"), ipv4("br0", "192.168.1.20"),
                                              ipv4("docker0", "172.17.0.1"),  ipv4("eth0.10", "10.10.0.2"),
                                              ipv4("tun0", "10.8.0.2"),       ipv4("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)};
  // docker0, tun0 and lo are refused by the rule. The rest come back sorted by interface name,
  // br0, eth0.10, wlp2s0, and not in input order or by address.
  EXPECT_EQ(localIPv4s(entries, test), (std::vector<std::string>{"192.168.1.20", "10.10.0.2", "192.168.1.30"}));
}

TEST(LocalIPv4s, TheSystemListHoldsLoopbackWhichIsNeverListed) {
  auto entries = systemInterfaceAddresses();
  ASSERT_TRUE(entries);
  auto loopback = std::find_if(entries->begin(), entries->end(), [](const InterfaceAddress& e) {
    return e.name == "lo" && e.address && e.address->ss_family == AF_INET;
  });
  // Has to be fatal, because the next lines dereference the iterator.
  ASSERT_NE(loopback, entries->end());
  EXPECT_NE(loopback->flags & IFF_LOOPBACK, 0u);
  EXPECT_EQ(localIPv4s({*loopback}, [](const std::string&, unsigned int) { return true; }),
            std::vector<std::string>{"127.0.0.1"});

  auto addresses = localIPv4s();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 0);
  // The list depends on the machine and may be empty, in which case this loop checks nothing; any
  // address present must parse as dotted IPv4 text.
  for (const auto& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  }
}

}  // namespace
}  // namespace mirava
