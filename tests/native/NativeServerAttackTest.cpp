// A hostile peer of the local network against the real native server on
// loopback, on the product's clock, deadlines and heartbeat: floods of
// connections and frames, slow sockets and approval requests from a few
// addresses (127.0.2.x; Linux routes all of 127/8 to lo), while a remembered
// iPad tries twice a second (answering `hostIdentity` after a round trip)
// and an unknown iPad every 3 s holds its request 5 s. Each must be served
// on at least 90 % of its tries, and no flood makes the server write more
// than about 2 MB of trace a minute.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "native/FloodPeers.h"
#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"
#include "platform/Trace.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::deviceA;

std::vector<std::string> addresses(const std::string& prefix, int first, int count) {
  std::vector<std::string> list;
  for (int i = first; i < first + count; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

struct Attack {
  const char* name;
  // The attacking peers, started against the port.
  std::function<std::unique_ptr<test::PeerThread>(std::uint16_t)> start;
  const char* host;            // where the probes connect: "127.0.0.1" or "::1"
  const char* rememberedFrom;  // their source addresses (IPv4 only)
  const char* unknownFrom;
  std::chrono::milliseconds roundTrip;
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
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  startServer(product());
  const auto port = server_->listeningPort();
  auto attackers = attack.start(port);
  // The attack holds its places before the first probe.
  std::this_thread::sleep_for(1s);

  test::RememberedProbe remembered(attack.host, attack.rememberedFrom, port, deviceA,
                                   registry_->credential(deviceA).value_or(""), attack.roundTrip, 500ms);
  test::UnknownProbe unknown(attack.host, attack.unknownFrom, port, attack.roundTrip, 3s, 5s, 5,
                             [this](const std::string& name) { return listed(name); });
  while (!unknown.finished()) {
    main_->runPending();
    std::this_thread::sleep_for(20ms);
  }
  remembered.stop();
  attackers->stop();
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
