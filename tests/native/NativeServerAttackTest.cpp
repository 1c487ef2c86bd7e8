// A hostile peer of the local network against the real native server on
// loopback, on the product's clock, deadlines and heartbeat: floods of
// connections and frames, slow sockets, connections that describe unknown
// iPads and hold their places, approval requests from ever new addresses and
// descriptions sent again and again, silent connections renewed as fast as
// they go, descriptions naming the remembered iPad from other addresses,
// requests and descriptions from thousands of /64s of the attacker's own
// /48, from a few addresses (127.0.2.x; Linux routes all of 127/8 to lo),
// from many of the probes' own /24, or from many of one IPv6 /64 (made local
// to lo in a network namespace of the test's own), while a remembered iPad
// tries twice a second (answering `hostIdentity` after a round trip) and an
// unknown iPad every 3 s holds its request 5 s, over a fast link or one
// whose bytes follow the connection by 50 ms. Each must be served on at
// least 90 % of its tries, no connection not yet admitted holds more than a
// few KiB of unsent replies, and no flood makes the server write more than
// about 2 MB of trace a minute.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/FloodPeers.h"
#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"
#include "platform/Trace.h"
#include "support/PrivateNetwork.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::deviceA;

std::vector<std::string> addresses(const std::string& prefix, int first, int count) {
  std::vector<std::string> list;
  for (int i = first; i < first + count; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

// The attackers' IPv6 prefixes and the probes' /64, all made local to lo.
constexpr const char* privatePrefix = "fd00::/16";

struct Attack {
  const char* name;
  // The attacking peers, started against the port.
  std::function<std::unique_ptr<test::PeerThread>(std::uint16_t)> start;
  const char* host;            // where the probes connect: "127.0.0.1" or "::1"
  const char* rememberedFrom;  // their source addresses
  const char* unknownFrom;
  std::chrono::milliseconds roundTrip;
  bool privateIPv6 = false;  // sources of privatePrefix: the test runs in a network of its own
  std::chrono::milliseconds link{};  // how long after its connection a probe's `device` comes
  const char* unknownAlso = "";      // where every second unknown iPad comes from, if not unknownFrom
};

std::ostream& operator<<(std::ostream& out, const Attack& attack) { return out << attack.name; }

class AttackHarness : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    NativeServerHarness::SetUp();
    // Only the size of the output counts here: a flood's lines are not kept.
    setTraceSink([this](std::string_view line) { output_ += line.size() + 1; });
  }

  // The product's clock, handshake deadline and heartbeat.
  NativeServer::Options product() {
    auto custom = options();
    custom.clock = uptimeClock;
    custom.handshakeDeadline = 10.0;
    custom.heartbeatInterval = 1.0;
    return custom;
  }

  bool listed(const std::string& name) {
    for (const auto& request : server_->connectionRequests()) {
      if (request.name == name) return true;
    }
    return false;
  }

  std::atomic<std::size_t> output_{0};
};

class NativeServerAttackTest : public AttackHarness, public ::testing::WithParamInterface<Attack> {};
using NativeServerFloodOutputTest = AttackHarness;

TEST_P(NativeServerAttackTest, RememberedAndUnknownIPadsAreServed) {
  const auto& attack = GetParam();
  std::optional<test::PrivateNetwork> network;
  if (attack.privateIPv6) {
    network.emplace();
    if (!network->entered() || !network->routeLocally(privatePrefix)) {
      GTEST_SKIP() << "needs a network namespace of its own (CAP_SYS_ADMIN) and ip(8)";
    }
  }
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  startServer(product());
  const auto port = server_->listeningPort();
  {
    // The remembered iPad was admitted before, from where it probes.
    test::NativePeer paired;
    ASSERT_TRUE(paired.connect(attack.host, port, attack.rememberedFrom));
    paired.sendDevice(test::probeDescription(deviceA, "Remembered"));
    ASSERT_TRUE(paired.receiveOf(WireType::hostIdentity));
    paired.sendHello(registry_->credential(deviceA).value_or(""));
    ASSERT_TRUE(paired.receiveOf(WireType::ready));
  }
  auto attackers = attack.start(port);
  // The attack holds its places before the first probe.
  std::this_thread::sleep_for(1s);

  test::RememberedProbe remembered(attack.host, attack.rememberedFrom, port, deviceA,
                                   registry_->credential(deviceA).value_or(""), attack.roundTrip, 500ms, attack.link);
  // Ten unknown iPads, one every 3 s: at least nine of them are to be served,
  // so that the share is the nine in ten it is meant to be, not all of them.
  test::UnknownProbe unknown(attack.host, attack.unknownFrom, port, attack.roundTrip, 3s, 5s, 10,
                             [this](const std::string& name) { return listed(name); }, attack.link, attack.unknownAlso);
  std::size_t unsent = 0;
  while (!unknown.finished()) {
    main_->runPending();
    unsent = std::max(unsent, NativeServerAccess::unsentBeforeAdmission(*server_));
    std::this_thread::sleep_for(20ms);
  }
  remembered.stop();
  attackers->stop();
  EXPECT_LE(unsent, 8u << 10) << "unsent bytes of a connection not yet admitted";
  EXPECT_GE(remembered.served() * 10, remembered.tries() * 9)
      << "remembered iPad admitted on " << remembered.served() << " of " << remembered.tries();
  EXPECT_GE(unknown.served() * 10, unknown.tries() * 9)
      << "unknown iPad's request still pending 5 s later on " << unknown.served() << " of " << unknown.tries();
}

const Attack attacks[] = {
    {"ConnectionsAndUnknownFramesFromFourAddresses",
     [](std::uint16_t port) {
       return std::make_unique<test::FrameFlood>(addresses("127.0.2.", 1, 4), port, 250);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"SlowSocketsFromFourAddresses",
     [](std::uint16_t port) {
       return std::make_unique<test::SlowSockets>(addresses("127.0.2.", 1, 4), port, 3000ms);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 30ms},
    {"SlowSocketsFromThreeAddresses",
     [](std::uint16_t port) {
       return std::make_unique<test::SlowSockets>(addresses("127.0.2.", 1, 3), port, 3000ms);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 30ms},
    {"SlowSocketsOnTheIPadsOwnAddress",
     [](std::uint16_t port) {
       return std::make_unique<test::SlowSockets>(std::vector<std::string>(3, "127.0.1.1"), port, 3000ms);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 30ms},
    {"SlowSocketsOnTheSameIPv6Address",
     [](std::uint16_t port) {
       return std::make_unique<test::SlowSockets>(std::vector<std::string>(4, ""), port, 3000ms, "::1");
     },
     "::1", "", "", 30ms},
    {"DescribedUnknownIPadsOfOneAddressAtEightASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(addresses("127.0.2.", 1, 1), port, 8, 1950ms);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"DescribedUnknownIPadsWithAFalseCredentialJustBeforeTheirTimeEnds",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(addresses("127.0.2.", 1, 1), port, 8, 1950ms,
                                                         "127.0.0.1", "not-a-credential");
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"DescribedUnknownIPadsOf256IPv6AddressesAt200ASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(test::attackerIPv6(256), port, 200, 1950ms, "::1");
     },
     "::1", "fd00:6d:0:2::1", "fd00:6d:0:2::6", 10ms, true},
    {"RequestsFromEverNewAddressesOfOneIPv6Slash64",
     [](std::uint16_t port) { return std::make_unique<test::RequestRotation>(test::attackerIPv6(256), port, 8, "::1"); },
     "::1", "fd00:6d:0:2::1", "fd00:6d:0:2::6", 10ms, true},
    {"RequestsFromEverNewIPv4Addresses",
     [](std::uint16_t port) {
       return std::make_unique<test::RequestRotation>(addresses("127.0.2.", 1, 100), port, 8);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"SilentConnectionsRenewedAsFastAsTheyGoFrom24AddressesOfTheIPadsOwnSlash24OverASlowLink",
     [](std::uint16_t port) { return std::make_unique<test::SilentRenewals>(addresses("127.0.1.", 10, 24), port); },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 30ms, false, 50ms},
    {"SilentConnectionsRenewedAsFastAsTheyGoFrom24AddressesOfAnotherSlash24OverASlowLink",
     [](std::uint16_t port) { return std::make_unique<test::SilentRenewals>(addresses("127.0.2.", 1, 24), port); },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 30ms, false, 50ms},
    {"DescriptionsAgainAndAgainFromSixteenConnectionsThatNeverRead",
     [](std::uint16_t port) { return std::make_unique<test::IdentityFlood>("127.0.2.1", port, 16); },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"DescriptionsNamingTheRememberedIPadFromAnotherSlash24At50ASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(addresses("127.0.2.", 1, 1), port, 50, 1950ms, "127.0.0.1",
                                                         std::nullopt, deviceA);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"DescriptionsNamingTheRememberedIPadFromAnotherAddressOfItsSlash24At200ASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(addresses("127.0.1.", 20, 4), port, 200, 1950ms, "127.0.0.1",
                                                         std::nullopt, deviceA);
     },
     "127.0.0.1", "127.0.1.1", "127.0.1.6", 10ms},
    {"RequestsFromEverNewPrefixesOf6000IPv6Slash64s",
     [](std::uint16_t port) { return std::make_unique<test::RequestRotation>(test::attackerPrefixes(6000), port, 8, "::1"); },
     "::1", "fd00:6d:0:2::1", "fd00:6d:0:2::6", 10ms, true},
    // Requests from 5000 addresses of the unknown iPad's own /64 have no row:
    // only counts of who gave way tell the iPad from them there, so it keeps
    // its request only while each of those addresses comes round more often
    // than the iPad's own. Their rate is the server's (each peer asks again
    // once answered), so the verdict would follow the machine's speed: the
    // flood benchmark measures it (bench/README.md).
    {"DescribedUnknownIPadsOf256IPv6Slash64sAt200ASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(test::attackerPrefixes(256), port, 200, 1950ms, "::1");
     },
     "::1", "fd00:6d:0:2::1", "fd00:6d:0:2::6", 10ms, true},
    {"DescribedUnknownIPadsOf256IPv6Slash64sAt20ASecond",
     [](std::uint16_t port) {
       return std::make_unique<test::DescribedSquatters>(test::attackerPrefixes(256), port, 20, 1950ms, "::1");
     },
     "::1", "fd00:6d:0:2::1", "fd00:6d:0:2::6", 10ms, true},
};

INSTANTIATE_TEST_SUITE_P(Attacks, NativeServerAttackTest, ::testing::ValuesIn(attacks),
                         [](const auto& info) { return std::string(info.param.name); });

// Approval requests from 30 addresses, each with a name of its own, renewed
// the moment they end: the trace folds what repeats, far below 2 MB a minute.
TEST_F(NativeServerFloodOutputTest, RequestsFromThirtyAddressesKeepTheOutputSmall) {
  startServer(product());
  constexpr auto seconds = 6;
  {
    test::RequestFlood flood(addresses("127.0.2.", 1, 30), server_->listeningPort());
    for (int i = 0; i < seconds * 50; ++i) {
      main_->runPending();
      std::this_thread::sleep_for(20ms);
    }
  }
  const std::size_t budget = 2'000'000 * seconds / 62;
  EXPECT_LT(output_.load(), budget) << output_.load() << " bytes in " << seconds << " s";
}

}  // namespace
}  // namespace mirava
