// The native path on the dummy Xorg, wired as the application shell wires it:
// a remembered test peer connects to the real native server and is admitted,
// its virtual display appears beside the main display, what is drawn there is
// encoded for its screen, and after the peer leaves the display goes when the
// grace period ends. Without virtual displays the peer gets a mirror of the
// main display instead.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySession.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/NativePeer.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/screens/ScreenX11Fixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr double kGrace = 2;

class DisplaySessionX11Test : public test::ScreenX11Fixture {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    DisplayCapability::probe = VDVirtualDisplayAvailable;

    auto registry = std::make_shared<DeviceRegistry>();
    auto record = registry->remember(kA, "Test iPad", "iPad13,4", std::nullopt, std::nullopt);
    ASSERT_TRUE(record);
    credential_ = record->credential;
    DisplaySession::Options options;
    options.grace = kGrace;
    options.now = main_->clock();
    session_ = DisplaySession::make(test::loopbackServer(registry), stand_->link(), options);

    // The shell's wiring: refresh on every change, departures and stream
    // failures to the screen manager.
    std::weak_ptr<ScreenManager> screens = session_->screens();
    session_->native()->onChange = [screens] {
      if (auto s = screens.lock()) s->reconcile();
    };
    session_->native()->onDeviceDeparted = [screens](std::string key, bool dropped) {
      if (auto s = screens.lock()) s->deviceDeparted(key, dropped);
    };
    session_->backend()->onStreamFailure = [screens](const std::string& key, const std::string& message) {
      if (auto s = screens.lock()) s->streamFailed(key, message);
    };
    session_->native()->start();
  }

  void TearDown() override {
    peer_.close();
    if (session_) {
      bool stopped = false;
      session_->stop([&] { stopped = true; });
      pump([&] { return stopped; });
      session_->native()->stop();
      std::weak_ptr<NativeServer> server = session_->native();
      session_.reset();
      pump([&] { return server.expired(); }, 5s);
    }
    DisplayCapability::probe = savedProbe_;
    DisplayCapability::simulateUnavailable = false;
    ScreenX11Fixture::TearDown();
  }

  void admitPeer() {
    ASSERT_TRUE(peer_.connect(session_->native()->listeningPort()));
    const nlohmann::json device = {{"id", kA},
                                   {"displayName", "Test iPad"},
                                   {"model", "iPad13,4"},
                                   {"automaticReconnect", false},
                                   {"display", {{"width", 2388}, {"height", 1668}, {"scale", 2.0}}},
                                   {"os", {{"version", "17.4.1"}}}};
    ASSERT_TRUE(peer_.send(WireType::device, device.dump()));
    ASSERT_TRUE(peer_.send(WireType::hello, credential_));
    ASSERT_TRUE(peer_.waitForCount(WireType::ready, 1));
  }

  bool live() {
    auto it = session_->screens()->infos().find(kA);
    return it != session_->screens()->infos().end() && it->second.phase.isLive();
  }

  int miravaMonitors() {
    int count = 0;
    for (const auto& line : test::listMonitors(display())) count += line.find("Mirava · Test iPad") != std::string::npos;
    return count;
  }

  // True once a picture of the key's frames has this colour at its centre.
  bool streams(std::array<double, 3> bgr) {
    return pump([&] {
      auto last = test::lastPicture(stand_->frames(kA));
      if (!last) return false;
      auto seen = test::centreColour(*last);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(seen[c] - bgr[c]) > 16) return false;
      }
      return true;
    });
  }

  std::shared_ptr<test::StreamStandIn> stand_ = std::make_shared<test::StreamStandIn>();
  std::shared_ptr<DisplaySession> session_;
  std::string credential_;
  test::NativePeer peer_;
  std::function<bool()> savedProbe_ = DisplayCapability::probe;
};

TEST_F(DisplaySessionX11Test, AdmittedIPadGetsAVirtualDisplayThatGoesAfterTheGracePeriod) {
  admitPeer();
  ASSERT_EQ(session_->start(), std::nullopt);
  EXPECT_EQ(session_->mode(), DisplayMode::extended);
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenInfo info = session_->screens()->infos().at(kA);
  EXPECT_EQ(info.mode, ScreenMode::extend);
  // 2388 x 1668 pixels at scale 2: 1194 x 834 points, right of the main display.
  ASSERT_TRUE(info.desktop);
  EXPECT_EQ(info.desktop->width, 1194);
  EXPECT_EQ(info.desktop->height, 834);
  EXPECT_EQ(info.desktop->x, 1440);
  EXPECT_EQ(miravaMonitors(), 1);
  EXPECT_EQ(session_->native()->registry().screenSettings(kA).origin,
            (ScreenOrigin{1440, static_cast<int>(info.desktop->y)}));

  painter().fill(static_cast<int>(info.desktop->x), static_cast<int>(info.desktop->y), 1194, 834, 0xFF8000);
  EXPECT_TRUE(streams({0, 128, 255}));
  EXPECT_GT(session_->frameCount(), 0);

  peer_.close();
  ASSERT_TRUE(pump([&] {
    auto it = session_->screens()->infos().find(kA);
    return it != session_->screens()->infos().end() && it->second.reconnecting;
  }));
  EXPECT_EQ(miravaMonitors(), 1);  // kept while the iPad may come back
  main_->advance(kGrace + 0.1);
  ASSERT_TRUE(pump([&] { return session_->screens()->infos().empty(); }));
  EXPECT_EQ(miravaMonitors(), 0);
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
}

TEST_F(DisplaySessionX11Test, WithoutVirtualDisplaysTheIPadMirrorsTheMainDisplay) {
  DisplayCapability::simulateUnavailable = true;
  painter().fill(0, 0, 1440, 900, 0x2040C0);
  ASSERT_EQ(session_->start(), std::nullopt);
  EXPECT_EQ(session_->mode(), DisplayMode::mirrorFallback);
  admitPeer();
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenInfo info = session_->screens()->infos().at(kA);
  EXPECT_EQ(info.mode, ScreenMode::mirror);
  EXPECT_TRUE(info.degraded);
  EXPECT_EQ(info.desktop, std::nullopt);
  EXPECT_EQ(miravaMonitors(), 0);
  EXPECT_TRUE(streams({0xC0, 0x40, 0x20}));
  const auto lines = traces();
  EXPECT_NE(std::find(lines.begin(), lines.end(), DisplaySession::mirrorFallbackTrace), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Mirava screen AAAAAAAA: mirroring main display stream=1024x640"),
            lines.end());

  bool stopped = false;
  session_->stop([&] { stopped = true; });
  EXPECT_TRUE(pump([&] { return stopped; }));
  EXPECT_TRUE(session_->screens()->infos().empty());
  EXPECT_EQ(session_->mode(), DisplayMode::idle);
  EXPECT_FALSE(peer_.closed());  // the iPad stays connected
}

}  // namespace
}  // namespace mirava
