// Frame fan-out, flow control and the heartbeat over loopback connections,
// with the heartbeat driven tick by tick on a fake clock.

#include <gtest/gtest.h>

#include "native/NativeServer.h"
#include "native/NativeServerSupport.h"

namespace mirava {
namespace {

using test::NativePeer;
using test::deviceA;
using test::deviceB;
using test::deviceJSON;


WireFrame keyFrame(std::uint8_t tag = 1) { return {true, {0x67, 0x42, tag}, {0x68, 0xCE}, {0, 0, 0, 2, 0x65, tag}}; }
WireFrame deltaFrame(std::uint8_t tag = 1) { return {false, {}, {}, {0, 0, 0, 2, 0x41, tag}}; }

class NativeServerFlowTest : public test::NativeServerHarness {
 protected:
  void SetUp() override {
    NativeServerHarness::SetUp();
    auto custom = options();
    custom.heartbeatInterval = 0;  // the test ticks
    startServer(custom);
  }

  // Waits until the server has read everything the peer sent before: a
  // requestKey is answered with onKeyframeNeeded (it also sets the gate).
  // One within a picture interval of the last waits for the interval's end:
  // the clock moves on only once the server holds it, after what came before.
  void heard(NativePeer& peer) {
    auto before = keyframes().size();
    peer.send(WireType::requestKey);
    ASSERT_TRUE(eventually(
        [&] { return keyframes().size() > before || NativeServerAccess::keyframeDeferred(*server_); }));
    if (keyframes().size() == before) advance(NativeServer::keyframeInterval);
    ASSERT_TRUE(eventually([&] { return keyframes().size() > before; }));
  }

  // Acknowledges one frame and waits until the server has counted it.
  void acknowledge(NativePeer& peer) {
    peer.sendAck();
    heard(peer);
  }

  std::vector<std::string> keyframesSince(std::size_t first) {
    auto all = keyframes();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }

  void expectFrame(NativePeer& peer, const WireFrame& frame) {
    auto message = peer.receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, WireType::frame);
    EXPECT_EQ(message->payload, frame.encoded());
  }
};

TEST_F(NativeServerFlowTest, OnePictureReachesEveryAdmittedConnectionOfItsKeyOnly) {
  auto a = admitted(deviceA);
  auto b = admitted(deviceB);
  auto waiting = connectPeer();
  introduce(*waiting, deviceJSON("9E2B0A5C-3F6D-4B71-8C2E-5A4D3B2C1F0E"));
  waiting->sendHello();
  ASSERT_TRUE(waiting->receiveOf(WireType::approvalPending));
  auto fresh = connectPeer();

  server_->broadcast(keyFrame(1), deviceA);
  expectFrame(*a, keyFrame(1));
  // Without a key every admitted connection gets the picture, each through its own gate.
  server_->broadcast(keyFrame(2), std::nullopt);
  expectFrame(*a, keyFrame(2));
  expectFrame(*b, keyFrame(2));  // B's first frame: the one meant for A never reached it
  server_->broadcast(deltaFrame(3), deviceB);
  expectFrame(*b, deltaFrame(3));
  drain();
  EXPECT_FALSE(waiting->receive(std::chrono::milliseconds(100)));
  EXPECT_FALSE(fresh->receive(std::chrono::milliseconds(100)));
  EXPECT_TRUE(server_->hasSubscribers(deviceA));
  EXPECT_TRUE(server_->hasSubscribers(deviceB));
  EXPECT_FALSE(server_->hasSubscribers("anon-1"));
}

TEST_F(NativeServerFlowTest, KeyGateHoldsDeltasAndSpacesKeyFrameRequests) {
  auto a = admitted(deviceA);
  auto first = keyframes().size();  // activation asked once already
  EXPECT_EQ(keyframes().back(), deviceA);

  server_->broadcast(deltaFrame(1), deviceA);
  drain();
  EXPECT_EQ(keyframesSince(first), std::vector<std::string>{deviceA});
  advance(0.3);
  server_->broadcast(deltaFrame(2), deviceA);
  drain();
  EXPECT_EQ(keyframesSince(first).size(), 1u);  // 0.3 s after the request: none
  advance(0.3);
  server_->broadcast(deltaFrame(3), deviceA);
  drain();
  EXPECT_EQ(keyframesSince(first), (std::vector<std::string>{deviceA, deviceA}));

  server_->broadcast(keyFrame(4), deviceA);
  server_->broadcast(deltaFrame(5), deviceA);
  expectFrame(*a, keyFrame(4));  // no held-back delta went out before it
  expectFrame(*a, deltaFrame(5));

  // requestKey closes the gate again.
  acknowledge(*a);
  acknowledge(*a);
  advance(1);
  auto requests = keyframes().size();
  server_->broadcast(deltaFrame(6), deviceA);
  server_->broadcast(keyFrame(7), deviceA);
  expectFrame(*a, keyFrame(7));
  EXPECT_EQ(keyframesSince(requests), std::vector<std::string>{deviceA});
}

TEST_F(NativeServerFlowTest, TwoFramesCongestANetworkConnectionAndOneAckRelievesItOnce) {
  auto a = admitted(deviceA);
  server_->broadcast(keyFrame(1), deviceA);
  drain();
  EXPECT_FALSE(server_->isCongested(deviceA));
  server_->broadcast(deltaFrame(2), deviceA);
  drain();
  EXPECT_TRUE(server_->isCongested(deviceA));
  EXPECT_TRUE(uncongested().empty());

  acknowledge(*a);
  EXPECT_FALSE(server_->isCongested(deviceA));
  EXPECT_EQ(uncongested(), std::vector<std::string>{deviceA});
  acknowledge(*a);
  acknowledge(*a);  // nothing waits: no second relief
  EXPECT_EQ(uncongested(), std::vector<std::string>{deviceA});
}

TEST_F(NativeServerFlowTest, ClosingACongestedConnectionRelievesItsKey) {
  auto a = admitted(deviceA);
  server_->broadcast(keyFrame(1), deviceA);
  server_->broadcast(deltaFrame(2), deviceA);
  drain();
  ASSERT_TRUE(server_->isCongested(deviceA));
  a->close();
  ASSERT_TRUE(eventually([&] { return uncongested() == std::vector<std::string>{deviceA}; }));
  EXPECT_FALSE(server_->hasSubscribers(deviceA));
}

TEST_F(NativeServerFlowTest, AckDelaysAreSmoothedAndPingsCarryThem) {
  struct Case {
    double firstDelay, secondDelay;
    std::int64_t latency;
    Bytes ping;
  };
  // 40 ms then 60 ms: 0.2 × 60 + 0.8 × 40 = 44.
  const Case cases[] = {{0.040, 0.060, 44, {0x00, 0x2C}},
                        {0.015625, 0, 16, {0x00, 0x10}},  // 15.625 ms is rounded, not cut
                        {70.0004, 0, 70000, {0xFF, 0xFF}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latency);
    advance(1);  // the activation's key-frame request is not within the last one's picture interval
    auto a = admitted(deviceA);
    EXPECT_EQ(server_->latencyMs(), std::nullopt);
    server_->broadcast(keyFrame(), deviceA);
    drain();
    advance(c.firstDelay);
    acknowledge(*a);
    if (c.secondDelay > 0) {
      EXPECT_EQ(server_->latencyMs(), std::llround(c.firstDelay * 1000));
      server_->broadcast(keyFrame(), deviceA);  // a key frame: the requestKey of acknowledge() closed the gate
      drain();
      advance(c.secondDelay);
      acknowledge(*a);
    }
    EXPECT_EQ(server_->latencyMs(), c.latency);
    tick();
    auto ping = a->receiveOf(WireType::ping);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->payload, c.ping);
    a->close();
    ASSERT_TRUE(eventually([&] { return server_->connectedCount() == 0; }));
    drain();
    EXPECT_EQ(server_->latencyMs(), std::nullopt);
  }
}

TEST_F(NativeServerFlowTest, PendingConnectionIsPingedWithZero) {
  auto waiting = connectPeer();
  introduce(*waiting, deviceJSON(deviceA));
  waiting->sendHello();
  ASSERT_TRUE(waiting->receiveOf(WireType::approvalPending));
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));
  auto fresh = connectPeer();
  tick();
  auto ping = waiting->receive();
  ASSERT_TRUE(ping);
  EXPECT_EQ(wireMessage(ping->type, ping->payload), (Bytes{6, 0, 0, 0, 2, 0, 0}));
  EXPECT_FALSE(fresh->receive(std::chrono::milliseconds(100)));  // new connections are not pinged
}

TEST_F(NativeServerFlowTest, NoPingWhileThreeMessagesAreStillBeingSent) {
  auto a = admitted(deviceA);
  // Pictures far larger than the loopback buffers, to a peer that does not read.
  WireFrame big{true, {0x67}, {0x68}, Bytes(6 * 1024 * 1024, 0x11)};
  for (int i = 0; i < 5; ++i) server_->broadcast(big, std::nullopt);
  drain();
  tick();
  for (int i = 0; i < 5; ++i) {
    auto frame = a->receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, WireType::frame);
  }
  EXPECT_FALSE(a->receive(std::chrono::milliseconds(200)));  // the tick sent no ping
  // Once the sends are done, the next ticks ping again.
  std::optional<WireMessage> ping;
  for (int i = 0; i < 50 && !ping; ++i) {
    tick();
    ping = a->receive(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, WireType::ping);
}

TEST_F(NativeServerFlowTest, StaleFramesAreForgottenOnceAndAKeyFrameIsAskedForEveryScreen) {
  auto a = admitted(deviceA);
  auto b = admitted(deviceB);
  server_->broadcast(keyFrame(), std::nullopt);
  server_->broadcast(deltaFrame(), std::nullopt);
  drain();
  ASSERT_TRUE(server_->isCongested(deviceA));
  ASSERT_TRUE(server_->isCongested(deviceB));
  auto first = keyframes().size();

  advance(2.0);  // exactly 2 s: not yet stale
  tick();
  EXPECT_TRUE(server_->isCongested(deviceA));
  EXPECT_TRUE(keyframesSince(first).empty());
  ASSERT_TRUE(a->receiveOf(WireType::ping));  // after the two frames

  advance(0.001);
  tick();
  EXPECT_FALSE(server_->isCongested(deviceA));
  EXPECT_FALSE(server_->isCongested(deviceB));
  EXPECT_EQ(keyframesSince(first), std::vector<std::string>{"*"});  // once, for every screen
  auto relieved = uncongested();
  std::sort(relieved.begin(), relieved.end());
  EXPECT_EQ(relieved, (std::vector<std::string>{deviceA, deviceB}));

  // The forgotten stream waits for a key frame again.
  ASSERT_TRUE(a->receiveOf(WireType::ping));
  server_->broadcast(deltaFrame(9), deviceA);
  server_->broadcast(keyFrame(9), deviceA);
  expectFrame(*a, keyFrame(9));
}

TEST_F(NativeServerFlowTest, ConnectionThatNeverAcknowledgesIsClosedAfterTenSeconds) {
  auto a = admitted(deviceA);
  auto b = admitted(deviceB);
  server_->broadcast(keyFrame(), deviceA);
  drain();
  // Both answer every ping, but A never acknowledges its frame.
  for (int second = 1; second <= 10; ++second) {
    advance(1);
    a->sendPong();
    heard(*a);
    b->sendPong();
    heard(*b);
    tick();
    ASSERT_TRUE(a->receiveOf(WireType::ping)) << second;  // still open, after exactly 10 s too
    ASSERT_TRUE(b->receiveOf(WireType::ping)) << second;
  }
  advance(0.5);
  a->sendPong();
  heard(*a);
  b->sendPong();
  heard(*b);
  tick();
  EXPECT_TRUE(a->waitClosed());
  ASSERT_TRUE(eventually([&] { return departed_.size() == 1 && server_->devices().size() == 1; }));
  EXPECT_EQ(departed_[0], std::make_pair(deviceA, true));
  EXPECT_EQ(server_->devices()[0].id, deviceB);
}

TEST_F(NativeServerFlowTest, SilentConnectionsAreClosedAfterTenSeconds) {
  auto quiet = admitted(deviceA);
  auto talking = admitted(deviceB);
  auto waiting = connectPeer();
  introduce(*waiting, deviceJSON("9E2B0A5C-3F6D-4B71-8C2E-5A4D3B2C1F0E"));
  waiting->sendHello();
  ASSERT_TRUE(waiting->receiveOf(WireType::approvalPending));
  ASSERT_TRUE(eventually([&] { return server_->connectionRequests().size() == 1; }));

  advance(10);
  talking->sendPong();
  heard(*talking);
  tick();
  // Exactly 10 s of silence: still pinged, so still open.
  ASSERT_TRUE(quiet->receiveOf(WireType::ping));
  ASSERT_TRUE(waiting->receiveOf(WireType::ping));
  ASSERT_TRUE(talking->receiveOf(WireType::ping));

  advance(0.5);
  tick();
  EXPECT_TRUE(quiet->waitClosed());
  EXPECT_TRUE(waiting->waitClosed());
  EXPECT_TRUE(talking->receiveOf(WireType::ping));
  ASSERT_TRUE(eventually([&] {
    return departed_.size() == 1 && server_->connectionRequests().empty() && server_->connectedCount() == 1;
  }));
  EXPECT_EQ(departed_[0], std::make_pair(deviceA, true));
}

TEST_F(NativeServerFlowTest, VideoStatusPublishesOnlyRealChangesOfConfirmedApps) {
  auto a = admit(nullptr, deviceA, deviceJSON(deviceA));
  auto zoomBarrier = [&](std::uint16_t left) {
    // A zoom change is published on its own: a marker that the server read everything before it.
    auto before = viewports_.size();
    a->sendZoomViewport(ZoomViewport::make(left, 0, 10000, 10000)->encoded());
    return eventually([&] { return viewports_.size() > before; });
  };
  // Before `ready` the status is ignored.
  a->sendVideoStatus("playing");
  a->send(WireType::ready);
  ASSERT_TRUE(zoomBarrier(1));
  EXPECT_FALSE(server_->hasDisplayedFrame());

  struct Step {
    const char* status;
    bool displayed;
    bool publishes;
  };
  const Step steps[] = {{"Playing", false, false}, {"playing", true, true},   {"playing", true, false},
                        {"bogus", true, false},    {"waiting", false, true},  {"unavailable", false, false},
                        {"\xFFplaying", false, false}};
  std::uint16_t marker = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    auto before = reports_.size();
    a->sendVideoStatus(step.status);
    ASSERT_TRUE(zoomBarrier(marker++));
    main_->runPending();
    EXPECT_EQ(server_->hasDisplayedFrame(), step.displayed);
    EXPECT_EQ(reports_.size() - before, step.publishes ? 1u : 0u);
    if (step.publishes) {
      EXPECT_EQ(reports_.back().displayed, step.displayed);
    }
    ASSERT_EQ(server_->devices().size(), 1u);
    EXPECT_EQ(server_->devices()[0].displayedFrame, step.displayed);
  }
}

// ---------------------------------------------------------------------------
// Over USB the threshold is 4 frames

class NativeServerFlowUSBTest : public NativeServerFlowTest {};

TEST_F(NativeServerFlowUSBTest, UsbConnectionIsCongestedOnlyAtFourFrames) {
  auto usb = tunnel();
  NativePeer& peer = *usb;
  admit(&peer, deviceA, deviceJSON(deviceA));

  server_->broadcast(keyFrame(), deviceA);
  for (int frames = 2; frames <= 4; ++frames) {
    drain();
    EXPECT_FALSE(server_->isCongested(deviceA)) << frames - 1 << " frames waiting";
    server_->broadcast(deltaFrame(), deviceA);
  }
  drain();
  EXPECT_TRUE(server_->isCongested(deviceA));
  acknowledge(peer);
  EXPECT_FALSE(server_->isCongested(deviceA));
  EXPECT_EQ(uncongested(), std::vector<std::string>{deviceA});
}

}  // namespace
}  // namespace mirava
