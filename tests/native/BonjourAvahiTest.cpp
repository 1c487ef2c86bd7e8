/*
 * Starts a message bus and avahi-daemon separately, so each test decides which of them exist when
 * the server comes up, then looks the service up by type and name as a browser would. The server's
 * own trace lines show how often it reported advertising as unavailable. Where the daemon or the
 * bus is absent, a peer must still connect and get its introduction answered.
 */
#include <gtest/gtest.h>

#include "native/NativeServerSupport.h"
#include "support/avahi/AvahiDaemon.h"

namespace mirava {
namespace {

using test::AvahiDaemon;
using test::BrowsedService;

class BonjourAvahiTest : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    auto missing = AvahiDaemon::missingRequirement();
    if (!missing.empty()) GTEST_SKIP() << missing;
    NativeServerHarness::SetUp();
    daemon_ = std::make_unique<AvahiDaemon>();
  }
  void TearDown() override {
    // A skipped SetUp returns before the harness is set up and leaves this null, so the harness
    // must not be torn down either.
    if (!daemon_) return;
    if (HasFailure()) std::fprintf(stderr, "%s\n", daemon_->logs().c_str());
    NativeServerHarness::TearDown();
    daemon_.reset();
  }

  // A server that advertises through avahi-daemon.
  void startAdvertisingServer() {
    auto custom = options();
    custom.makeAdvertiser = nullptr;
    startServer(custom);
  }
  std::string serviceName() const { return "Mirava-" + server_->hostID(); }

  int unavailableTraces() {
    int count = 0;
    // Adds 0 or 1 per trace line.
    for (const auto& line : traces()) count += line.find("Bonjour advertising unavailable") != std::string::npos;
    return count;
  }

  std::unique_ptr<AvahiDaemon> daemon_;
};

TEST_F(BonjourAvahiTest, ServiceIsBrowsableWithItsPortAndTxtRecordAndFollowsTheMode) {
  ASSERT_TRUE(daemon_->startBus());
  ASSERT_TRUE(daemon_->startAvahi());
  startAdvertisingServer();
  auto service = daemon_->waitFor("_mirava._tcp", serviceName());
  ASSERT_TRUE(service);
  EXPECT_EQ(service->type, "_mirava._tcp");
  EXPECT_EQ(service->port, server_->listeningPort());
  EXPECT_EQ(service->interface, "lo");
  EXPECT_EQ(service->txtValue("preferredMode"), "direct");
  EXPECT_EQ(service->txtValue("id"), server_->hostID());
  EXPECT_EQ(service->txtValue("name"), "Test Mac");
  EXPECT_FALSE(service->txtValue("directIPv6"));
  EXPECT_TRUE(eventually([&] { return traced("Bonjour service registered: " + serviceName()); }));

  server_->updatePreferredMode(ConnectionMode::lan);
  // The name alone would match the record already published with "direct", so the predicate makes
  // the wait hold out for the updated one.
  EXPECT_TRUE(daemon_->waitFor("_mirava._tcp", serviceName(), [](const BrowsedService& s) {
    return s.txtValue("preferredMode") == "lan";
  }));

  server_->stop();
  EXPECT_TRUE(daemon_->waitGone("_mirava._tcp", serviceName()));
}

TEST_F(BonjourAvahiTest, WithoutADaemonTheServerListensAndRegistersOnceTheDaemonAppears) {
  ASSERT_TRUE(daemon_->startBus());
  startAdvertisingServer();
  auto peer = connectPeer();
  auto identity = introduce(*peer, test::deviceJSON("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->type, WireType::hostIdentity);
  // Waiting for the report proves the server tried without a daemon before one is started below.
  ASSERT_TRUE(eventually([&] { return unavailableTraces() == 1; }));

  ASSERT_TRUE(daemon_->startAvahi());
  EXPECT_TRUE(daemon_->waitFor("_mirava._tcp", serviceName()));
  EXPECT_EQ(unavailableTraces(), 1);

  // The daemon restarts: the service comes back by itself.
  daemon_->stopAvahi();
  ASSERT_TRUE(daemon_->startAvahi());
  EXPECT_TRUE(daemon_->waitFor("_mirava._tcp", serviceName()));
}

TEST_F(BonjourAvahiTest, WithoutASystemBusTheServerStillListens) {
  startAdvertisingServer();  // the bus address points at a socket nobody serves
  auto peer = connectPeer("::1");
  auto identity = introduce(*peer, test::deviceJSON("1B4E28BA-2FA1-41D2-883F-0016D3CCA427"));
  ASSERT_TRUE(identity);
  ASSERT_TRUE(eventually([&] { return unavailableTraces() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a retry or two
  // Still one: the report comes once for the outage, not once per attempt.
  EXPECT_EQ(unavailableTraces(), 1);
}

}  // namespace
}  // namespace mirava
