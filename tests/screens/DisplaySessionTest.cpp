// The display session over a real native server (not listening): the
// online-devices source, start without permission, the mirror fallback and its
// trace line, and stop.

#include <gtest/gtest.h>

#include <mutex>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySession.h"
#include "support/screens/SessionParts.h"

namespace mirava {
namespace {

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";

// The same 2388 by 1668 panel is reported for every device, so entries in a test differ only in
// id, screen and name.
NativeServer::ConnectedDevice connected(const std::string& id, const std::string& screen, const std::string& name) {
  NativeServer::ConnectedDevice device;
  device.id = id;
  device.screen = screen;
  device.name = name;
  device.display = ReportedDisplay::make(2388, 1668, 2);
  return device;
}

TEST(DisplaySessionOnlineDevices, OnlyWhileStreamingWithCaptureAllowedAndRememberedByRecord) {
  DeviceRegistry registry;
  // Only kA gets a record, under a name unlike the one it connects with, so the expected "A now"
  // shows that the connection's name wins over the stored one.
  ASSERT_TRUE(registry.remember(kA, "stored name", "iPad8,1", std::nullopt, "iPadOS 16"));
  const std::vector<NativeServer::ConnectedDevice> devices{
      connected(kB, kB, "B"), connected(kA, kA, "A now"), connected("", "anon-3", "no id")};

  EXPECT_TRUE(DisplaySession::onlineDevices(false, true, devices, registry).empty());
  EXPECT_TRUE(DisplaySession::onlineDevices(true, false, devices, registry).empty());
  const auto online = DisplaySession::onlineDevices(true, true, devices, registry);
  // The result keeps the order of the connections. The last field is true only for kA, the one
  // with a record, and the device with an empty id is listed under its screen, "anon-3".
  EXPECT_EQ(online, (std::vector<OnlineScreenDevice>{{kB, "B", devices[0].display, false},
                                                     {kA, "A now", devices[1].display, true},
                                                     {"anon-3", "no id", devices[2].display, false}}));
}

class DisplaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setMainQueue(main_);
    // Each line is copied into a string, so the record does not depend on how long the view stays
    // valid. The lock lets lines arrive from other threads while a test counts them.
    setTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> guard(lock_);
      traces_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The session goes first, so that work still queued on the main queue runs while the queue and
    // the sink are in place. The sink captures this fixture and must be unset before it is
    // destroyed; the simulated flag is static and would otherwise carry over into later tests.
    session_.reset();
    main_->runPending();
    DisplayCapability::simulateUnavailable = false;
    setTraceSink(nullptr);
    setMainQueue(nullptr);
  }

  void makeSession(bool captureAllowed) {
    DisplaySession::Options options;
    // Captured by value, because the session may ask long after this call has returned.
    options.screenCaptureAllowed = [captureAllowed] { return captureAllowed; };
    options.now = main_->clock();
    session_ = DisplaySession::make(test::loopbackServer(std::make_shared<DeviceRegistry>()), stand_->link(),
                                    options);
  }
  int fallbackTraces() {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts whole lines equal to the trace, not lines that merely contain it.
    return static_cast<int>(std::count(traces_.begin(), traces_.end(), DisplaySession::mirrorFallbackTrace));
  }

  std::shared_ptr<ManualQueue> main_ = std::make_shared<ManualQueue>();
  std::shared_ptr<test::StreamStandIn> stand_ = std::make_shared<test::StreamStandIn>();
  std::shared_ptr<DisplaySession> session_;
  std::mutex lock_;
  std::vector<std::string> traces_;
};

TEST_F(DisplaySessionTest, StartWithoutScreenCapturePermissionFailsAndChangesNothing) {
  makeSession(false);
  auto failure = session_->start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "Mirava");
  EXPECT_EQ(failure->code, 1);
  EXPECT_FALSE(failure->message.empty());
  EXPECT_FALSE(stand_->streaming);
  EXPECT_EQ(session_->mode(), DisplayMode::idle);
  EXPECT_EQ(main_->pendingCount(), 0u);  // no pass asked for
}

TEST_F(DisplaySessionTest, StartStreamsAndDecidesTheModeEachTimeAndStopReturnsToIdle) {
  makeSession(true);
  EXPECT_TRUE(session_->onlineDevices().empty());
  EXPECT_EQ(session_->start(), std::nullopt);
  EXPECT_TRUE(stand_->streaming);
  EXPECT_EQ(session_->mode(), DisplayMode::extended);
  EXPECT_EQ(fallbackTraces(), 0);

  // Set without a stop in between: the next start has to decide the mode afresh and leave
  // extended.
  DisplayCapability::simulateUnavailable = true;
  EXPECT_EQ(session_->start(), std::nullopt);
  EXPECT_EQ(session_->mode(), DisplayMode::mirrorFallback);
  EXPECT_EQ(session_->start(), std::nullopt);
  // The first start added none and the two after it one each, although the mode was already
  // mirrorFallback at the last.
  EXPECT_EQ(fallbackTraces(), 2);  // once per call
  main_->runPending();

  bool stopped = false;
  session_->stop([&] { stopped = true; });
  // The queue is run before the check, so a completion posted to it counts as well as one called
  // directly.
  main_->runPending();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(stand_->streaming);
  EXPECT_EQ(session_->mode(), DisplayMode::idle);
  EXPECT_EQ(session_->frameCount(), 0);
}

}  // namespace
}  // namespace mirava
