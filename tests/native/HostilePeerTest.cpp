// Peers that try to bring the server down: descriptions nested far deeper
// than any real one, a peer that never reads its replies, a random source
// that fails, a device blocked while connected, and the server's last
// reference dropped on a thread of its own USB parts.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "model/RecentDevices.h"
#include "native/NativeServerSupport.h"
#include "support/TempDir.h"
#include "support/usbmuxd/USBMuxDouble.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::deviceA;
using test::deviceB;
using test::deviceJSON;
using test::NativePeer;

// The same description with an array nested `depth` levels deep in its
// "hardware" object: the whole text then nests depth + 2 levels.
std::string nestedHardware(const std::string& id, std::size_t depth) {
  auto description = test::reportableDevice(id);
  description["hardware"]["extra"] = "@";
  std::string text = description.dump();
  auto at = text.find("\"@\"");
  return text.substr(0, at) + std::string(depth, '[') + std::string(depth, ']') + text.substr(at + 3);
}

class HostilePeerTest : public test::NativeServerHarness {};

TEST_F(HostilePeerTest, DeeplyNestedDescriptionIsUnreadableAndTheServerKeepsServing) {
  ASSERT_NE(nestedHardware(deviceA, 3).find("\"extra\":[[[]]]"), std::string::npos);
  startServer();
  registry_->remember(deviceA, "Pad", std::nullopt, std::nullopt, std::nullopt);
  auto peer = connectPeer();
  // About 200 KB, far below the frame limit: unreadable, so not answered.
  ASSERT_TRUE(peer->send(WireType::device, nestedHardware(deviceA, 100000)));
  EXPECT_FALSE(peer->receive(std::chrono::milliseconds(200)));
  ASSERT_TRUE(introduce(*peer, test::reportableDevice(deviceA)));
  peer->sendHello(registry_->credential(deviceA).value_or(""));
  ASSERT_TRUE(peer->receiveOf(WireType::ready));
  ASSERT_TRUE(peer->receiveOf(WireType::hostInfo));
  peer->send(WireType::ready);  // the report is built from the readable description
  ASSERT_TRUE(eventually([&] { return server_->reportDevices().size() == 1; }));

  auto second = admitted(deviceB);
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 2; }));
}

TEST_F(HostilePeerTest, NestingBeyondTheLimitGivesNoReportDevice) {
  auto payload = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  // 64 levels in all are within the limit; one more is not.
  EXPECT_TRUE(NativeServer::makeReportDevice(payload(nestedHardware(deviceA, 62)), ConnectionMode::lan, {}, {}));
  EXPECT_FALSE(NativeServer::makeReportDevice(payload(nestedHardware(deviceA, 63)), ConnectionMode::lan, {}, {}));
  EXPECT_FALSE(NativeServer::makeReportDevice(payload(nestedHardware(deviceA, 100000)), ConnectionMode::lan, {}, {}));
}

TEST_F(HostilePeerTest, BlockingAConnectedDeviceKeepsItOffTheRecentList) {
  startServer();
  auto peer = admitted(deviceA);
  auto listed = [&] {
    for (const auto& entry : RecentDevices::all(*defaults_)) {
      if (entry.id == deviceA) return true;
    }
    return false;
  };
  ASSERT_TRUE(listed());  // activation records it
  server_->blockDevice(deviceA);
  expectRefusal(*peer, RejectionCode::blocked);
  ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0 && departed_.size() == 1; }));
  drain();
  EXPECT_FALSE(listed());
}

// A peer that reads slowly (a 4 KiB receive buffer) with three large key
// frames queued when it is dismissed or refused: the frames not yet started
// are dropped, and the notice (after the rejection, for a refusal) arrives
// within the product's grace, before the connection is ended.
TEST_F(HostilePeerTest, NoticesOvertakeFramesQueuedBeforeThem) {
  struct Case {
    const char* name;
    bool usb;
    bool block;
  };
  const Case cases[] = {{"network, disconnect", false, false},
                        {"network, block", false, true},
                        {"usb, disconnect", true, false},
                        {"usb, block", true, true}};
  startServer(options());
  ASSERT_EQ(options().dismissGrace, NativeServer::Options{}.dismissGrace) << "the product's own grace";
  WireFrame frame;
  frame.keyframe = true;
  frame.sps = {0x67, 0x42, 0xC0, 0x1F};
  frame.pps = {0x68, 0xCE, 0x3C, 0x80};
  frame.avcc.assign(2500000, 0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->unblock(deviceA);
    std::unique_ptr<NativePeer> peer;
    if (c.usb) {
      peer = tunnel();
    } else {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(server_->listeningPort());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      peer = std::make_unique<NativePeer>(fd);
    }
    admit(peer.get(), deviceA, deviceJSON(deviceA));
    for (int i = 0; i < 3; ++i) server_->broadcast(frame, deviceA);
    drain();
    if (c.block) {
      server_->blockDevice(deviceA);
      auto rejection = peer->receiveOf(WireType::rejection);
      ASSERT_TRUE(rejection);
      EXPECT_EQ(test::text(rejection->payload), "{\"code\":\"blocked\"}");
    } else {
      server_->disconnect(deviceA);
    }
    auto notice = peer->receiveOf(WireType::error);
    ASSERT_TRUE(notice);
    EXPECT_EQ(test::text(notice->payload), c.block ? NativeServer::message(RejectionCode::blocked)
                                             : NativeServer::disconnectedMessage);
    EXPECT_TRUE(peer->waitClosed());
    ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
  }
}

TEST_F(HostilePeerTest, FailedRandomSourceMakesNoApprovalRequest) {
  auto custom = options();
  custom.random = [](std::size_t) { return std::optional<std::vector<std::uint8_t>>(); };
  startServer(custom);
  EXPECT_FALSE(defaults_->string("nativeHostID"));  // the next start makes the stored one
  // Two new iPads: neither may wait under a shared id.
  for (const auto& id : {deviceA, deviceB}) {
    auto peer = connectPeer();
    ASSERT_TRUE(introduce(*peer, deviceJSON(id)));
    peer->sendHello();
    expectRefusal(*peer, RejectionCode::identityUnavailable);
  }
  EXPECT_TRUE(server_->connectionRequests().empty());
  EXPECT_TRUE(traced("random source failed: no request id for"));

  // Once the source gives bytes again, requests carry ids of their own.
  stopServer();
  std::atomic<int> calls{0};
  custom.random = [&](std::size_t count) { return calls++ ? secureRandomBytes(count) : std::nullopt; };
  startServer(custom);
  auto a = connectPeer();
  introduce(*a, deviceJSON(deviceA));
  a->sendHello();
  ASSERT_TRUE(a->receiveOf(WireType::approvalPending));
  auto b = connectPeer();
  introduce(*b, deviceJSON(deviceB));
  b->sendHello();
  ASSERT_TRUE(b->receiveOf(WireType::approvalPending));
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 2; }));
  auto requests = server_->connectionRequests();
  EXPECT_NE(requests[0].id, requests[1].id);
}

// A loopback socket with a small receive buffer, so that unread replies pile
// up on the server's side.
std::unique_ptr<NativePeer> stingyPeer(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return std::make_unique<NativePeer>(fd);
}

// A connection describes itself once: a second `device` closes it
// unanswered (as an oversized frame does), so a peer that sends its
// description again and again, reading nothing, piles up no replies; the
// server serves the next iPad as before.
TEST_F(HostilePeerTest, SecondDescriptionClosesTheConnectionUnanswered) {
  auto custom = options();
  custom.handshakeDeadline = 600;  // the second description, not the deadline, must end it
  startServer(custom);
  auto twice = connectPeer();
  auto identity = introduce(*twice, deviceJSON(deviceB));
  ASSERT_TRUE(identity && identity->type == WireType::hostIdentity);
  ASSERT_TRUE(twice->sendDevice(deviceJSON(deviceB)));
  EXPECT_FALSE(twice->receive(std::chrono::milliseconds(2000))) << "no second hostIdentity";
  EXPECT_TRUE(twice->waitClosed());
  EXPECT_TRUE(traced("second description from 6FA459EA/Test iPad/127.0.0.1"));

  auto flood = stingyPeer(server_->listeningPort());
  Bytes batch;
  for (int i = 0; i < 10000; ++i) {
    auto message = wireMessage(WireType::device, std::string_view("{}"));
    batch.insert(batch.end(), message.begin(), message.end());
  }
  std::size_t sent = 0;
  constexpr std::size_t cap = 16u << 20;  // replies to this many would hold about 150 MB
  while (sent < cap && flood->sendRaw(batch)) sent += batch.size();
  EXPECT_LT(sent, cap);
  ASSERT_TRUE(eventually([&] { return traced("closed no-id"); }));
  EXPECT_FALSE(traced("bytes unread"));

  auto peer = admitted(deviceA);
  EXPECT_EQ(server_->connectedCount(), 1);
}

// The server's last reference dropped on a thread of the USB bridge (inside
// its device-list handler, under the bridge's lock) or on a USB channel's write
// thread (inside a frame's send completion): the server goes without
// deadlock, and what it leaves behind never touches a destroyed queue.
class ForeignReleaseTest : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    NativeServerHarness::SetUp();
    double_ = std::make_unique<test::USBMuxDouble>(dir_.file("usbmuxd"));
  }
  void TearDown() override {
    std::shared_ptr<NativeServer> left;
    {
      // The hook holds the state: a server still in it would hold itself.
      std::lock_guard lock(held_->mutex);
      left = std::move(held_->server);
    }
    left.reset();
    NativeServerHarness::TearDown();
    double_.reset();
  }

  // Starts the server with a hook that, once armed, drops the last reference
  // where `here` says, and hands that reference to the hook alone. The hook
  // shares its state rather than the fixture: a thread the server leaves may
  // call it after the test has ended.
  std::weak_ptr<NativeServer> startHeld(std::function<bool()> here) {
    auto custom = options();
    custom.heartbeatInterval = 0;
    custom.usbmuxdSocket = double_->path();
    custom.foreignThreadHook = [held = held_, here] {
      std::shared_ptr<NativeServer> last;
      {
        std::lock_guard lock(held->mutex);
        if (!held->armed || !held->server || !here()) return;
        // Whatever else holds it briefly (a fan-out on the queue) lets go first.
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (held->server.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        last = std::move(held->server);
      }
      last.reset();
      held->releasedThere = true;
    };
    startServer(custom);
    std::lock_guard lock(held_->mutex);
    held_->server = std::move(server_);
    return held_->server;
  }
  void arm() {
    std::lock_guard lock(held_->mutex);
    held_->armed = true;
  }
  bool gone(const std::weak_ptr<NativeServer>& weak) {
    return eventually([&] { return weak.expired() && held_->releasedThere.load(); });
  }

  struct Held {
    std::mutex mutex;
    std::shared_ptr<NativeServer> server;
    bool armed = false;
    std::atomic<bool> releasedThere{false};
  };
  test::TempDir dir_;
  std::unique_ptr<test::USBMuxDouble> double_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

TEST_F(ForeignReleaseTest, LastReleaseInTheBridgeDeviceListHandler) {
  auto weak = startHeld([] { return USBMuxBridge::onBridgeThread(); });
  ASSERT_TRUE(eventually([&] { return double_->listenCount() == 1; }));
  arm();
  double_->attach({7, "serial-7", "USB", {{"ProductType", "iPad8,1"}, {"ProductVersion", "17.4"}}});
  ASSERT_TRUE(gone(weak));
  // The bridge went with the server: it hung up on usbmuxd.
  EXPECT_TRUE(double_->waitForNoListeners());
}

TEST_F(ForeignReleaseTest, LastReleaseInAUsbSendCompletion) {
  auto weak = startHeld([] { return SerialQueue::onAnyQueue() && !USBMuxBridge::onBridgeThread(); });
  server_ = weak.lock();  // the harness's admission reaches the server through server_
  auto peer = tunnel();
  introduce(*peer, deviceJSON(deviceA));
  peer->send(WireType::requestKey);  // a new device admitted by cable
  ASSERT_TRUE(peer->receiveOf(WireType::hostInfo));
  drain();
  server_.reset();
  arm();
  if (auto server = weak.lock()) server->broadcast({true, {0x67}, {0x68}, {0, 0, 0, 1, 0x65}}, std::nullopt);
  ASSERT_TRUE(gone(weak));
  EXPECT_TRUE(peer->waitClosed());
  // The channel still told the server's side that it closed.
  ASSERT_TRUE(eventually([&] { return done_.load() == 1; }));
}

}  // namespace
}  // namespace mirava
