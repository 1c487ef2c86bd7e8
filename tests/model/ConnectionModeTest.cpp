/*
 * Checks how a local endpoint is classed as direct or lan, and that modes convert to and from
 * their raw texts. The table runs with a fake index-to-name lookup, so it needs no real
 * peer-to-peer interface; the last test uses the system's own lookup and leans on loopback
 * instead.
 */
#include "model/ConnectionMode.h"

#include <gtest/gtest.h>

#include <map>

namespace mirava {
namespace {

struct Case {
  const char* host;
  std::uint32_t scopeID;
  ConnectionMode expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.host << " scope " << c.scopeID; }

class NetworkConnectionMode : public testing::TestWithParam<Case> {};

// Index 7 stands for the peer-to-peer interface, 4 for an ordinary one.
std::optional<std::string> fakeNames(std::uint32_t index) {
  // "awdl01" merely begins with the wanted name, so index 9 catches a prefix comparison. Index 99,
  // used by one case, is missing here and takes the nullopt path.
  static const std::map<std::uint32_t, std::string> names{{7, "awdl0"}, {4, "en0"}, {9, "awdl01"}};
  auto found = names.find(index);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

TEST_P(NetworkConnectionMode, DirectOnlyForIPv6ScopedToTheP2PInterface) {
  const auto& c = GetParam();
  EXPECT_EQ(networkConnectionMode(LocalEndpoint{c.host, 57576, c.scopeID}, fakeNames), c.expected);
}

// A scope written after % wins over the numeric one: "fe80::1%en0" with scope 7 is lan although 7
// maps to awdl0. A numeric suffix goes through the lookup, so "%7" becomes awdl0 and direct. IPv4,
// IPv4-mapped, named and empty hosts stay lan whatever the scope.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, NetworkConnectionMode,
    testing::Values(Case{"fe80::1", 7, ConnectionMode::direct}, Case{"fe80::1%awdl0", 0, ConnectionMode::direct},
                    Case{"fe80::1%7", 0, ConnectionMode::direct}, Case{"fe80::1", 4, ConnectionMode::lan},
                    Case{"fe80::1%en0", 7, ConnectionMode::lan}, Case{"fe80::1", 9, ConnectionMode::lan},
                    Case{"fe80::1", 0, ConnectionMode::lan}, Case{"fe80::1", 99, ConnectionMode::lan},
                    Case{"192.168.1.20", 7, ConnectionMode::lan}, Case{"::ffff:192.168.1.20", 7, ConnectionMode::lan},
                    Case{"::ffff:192.168.1.20%awdl0", 0, ConnectionMode::lan},
                    Case{"ipad.local", 7, ConnectionMode::lan}, Case{"", 7, ConnectionMode::lan},
                    Case{"%awdl0", 0, ConnectionMode::lan}));

TEST(ConnectionMode, NoEndpointIsLanAndRawTextsRoundTrip) {
  EXPECT_EQ(networkConnectionMode(std::nullopt, fakeNames), ConnectionMode::lan);
  // Walks the conversion table itself, so a mode added there is checked without touching the test.
  for (const auto& [mode, text] : RawNames<ConnectionMode>::table) EXPECT_EQ(fromString<ConnectionMode>(text), mode);
  EXPECT_EQ(toString(ConnectionMode::usb), "usb");
  EXPECT_EQ(fromString<ConnectionMode>("wifi"), std::nullopt);
}

TEST(ConnectionMode, TheSystemLookupNamesTheLoopbackInterface) {
  // Loopback exists everywhere; its index is 1 on Linux.
  auto name = systemInterfaceName(1);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "lo");
  EXPECT_EQ(systemInterfaceName(0), std::nullopt);
  EXPECT_EQ(networkConnectionMode(LocalEndpoint{"::1", 57576, 0}), ConnectionMode::lan);
  EXPECT_EQ(networkConnectionMode(LocalEndpoint{"fe80::1", 57576, 1}), ConnectionMode::lan);
}

}  // namespace
}  // namespace mirava
