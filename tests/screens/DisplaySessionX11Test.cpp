// The native path end to end on the dummy Xorg, wired as the application shell
// wires it: a remembered test peer connects to the real native server over
// loopback and is admitted by its credential, its virtual display appears
// beside the main display, a picture drawn there by another X client reaches
// the peer as H.264 that it acknowledges and decodes, and after the peer
// leaves the display goes when the grace period ends. A display where nothing
// is ever drawn still gives each arriving session a picture. Without virtual
// displays the peer gets a mirror of the main display instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySession.h"
#include "screens/ScreenGeometry.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/NativePeer.h"
#include "support/screens/NativePath.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/ScreenX11Fixture.h"
#include "support/screens/SessionParts.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

const test::PeerIPad kIPad{"AAAAAAAA-0000-4000-8000-000000000001", "Test iPad"};
constexpr double kGrace = 2;
// Top left, top right, bottom left, bottom right.
constexpr std::array<std::uint32_t, 4> kQuadrants{0xE02020, 0x20C020, 0x2040E0, 0xE0E020};

class DisplaySessionX11Test : public test::ScreenX11Fixture {
 protected:
  // Seconds between the server's heartbeat ticks; 0: none.
  virtual double heartbeat() const { return 1.0; }

  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    DisplayCapability::probe = VDVirtualDisplayAvailable;

    auto registry = std::make_shared<DeviceRegistry>();
    auto credential = kIPad.remember(*registry);
    ASSERT_TRUE(credential);
    credential_ = *credential;
    DisplaySession::Options options;
    options.grace = kGrace;
    options.now = main_->clock();
    session_ = DisplaySession::make(test::loopbackServer(registry, heartbeat()), options);
    test::wireLikeShell(*session_);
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

  void admitPeer() { ASSERT_TRUE(kIPad.admit(peer_, session_->native()->listeningPort(), credential_)); }

  bool live() {
    auto it = session_->screens()->infos().find(kIPad.id);
    return it != session_->screens()->infos().end() && it->second.phase.isLive();
  }

  std::vector<std::string> miravaMonitors() {
    std::vector<std::string> lines;
    for (const auto& line : test::listMonitors(display())) {
      if (line.find("Mirava · Test iPad") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Four windows, one per quadrant of the rectangle, in kQuadrants' colours.
  std::array<unsigned long, 4> drawQuadrants(int x, int y, int width, int height) {
    std::array<unsigned long, 4> windows{};
    for (int q = 0; q < 4; ++q) {
      windows[q] = painter().fill(x + (q % 2) * width / 2, y + (q / 2) * height / 2, width / 2, height / 2,
                                  kQuadrants[q]);
    }
    painter().sync();
    return windows;
  }

  // True once the peer's newest decoded picture shows these quadrant colours.
  bool peerShows(const std::array<std::uint32_t, 4>& quadrants) {
    return pump([&] {
      auto picture = peer_.latestPicture();
      if (!picture) return false;
      const auto seen = test::quadrantColours(*picture);
      for (int q = 0; q < 4; ++q) {
        if (!test::closeTo(seen[q], test::bgrOf(quadrants[q]))) return false;
      }
      return true;
    });
  }

  std::shared_ptr<DisplaySession> session_;
  std::string credential_;
  test::NativePeer peer_;
  std::function<bool()> savedProbe_ = DisplayCapability::probe;
};

TEST_F(DisplaySessionX11Test, AdmittedIPadGetsAVirtualDisplayStreamedToItThatGoesAfterTheGracePeriod) {
  admitPeer();
  ASSERT_EQ(session_->start(), std::nullopt);
  EXPECT_EQ(session_->mode(), DisplayMode::extended);
  EXPECT_TRUE(session_->native()->streaming());
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenInfo info = session_->screens()->infos().at(kIPad.id);
  EXPECT_EQ(info.mode, ScreenMode::extend);
  // 2388 x 1668 pixels at scale 2: 1194 x 834 points, right of the main display.
  ASSERT_TRUE(info.desktop);
  EXPECT_EQ(info.desktop->width, 1194);
  EXPECT_EQ(info.desktop->height, 834);
  EXPECT_EQ(info.desktop->x, 1440);
  const int x = static_cast<int>(info.desktop->x);
  const int y = static_cast<int>(info.desktop->y);
  EXPECT_EQ(session_->native()->registry().screenSettings(kIPad.id).origin, (ScreenOrigin{x, y}));

  // As xrandr lists it: the main display and the iPad's monitor beside it.
  EXPECT_EQ(test::listMonitors(display()).size(), 2u);
  const auto monitors = miravaMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_NE(monitors[0].find(" 1194/"), std::string::npos) << monitors[0];
  EXPECT_NE(monitors[0].find("x834/"), std::string::npos) << monitors[0];
  EXPECT_NE(monitors[0].find("+1440+" + std::to_string(y) + " "), std::string::npos) << monitors[0];

  // What another X client draws on the display is what the peer decodes.
  auto windows = drawQuadrants(x, y, 1194, 834);
  ASSERT_TRUE(peerShows(kQuadrants));
  const auto picture = peer_.latestPicture();
  const auto stream = ScreenGeometry::streamSize(2388, 1668, 1024);
  EXPECT_EQ(picture->width, stream.width);
  EXPECT_EQ(picture->height, stream.height);
  EXPECT_GE(peer_.keyframesReceived(), 1u);
  EXPECT_EQ(peer_.decodeFailures(), 0u);  // the key gate let no delta frame through first
  // Its acknowledgements reached the server's flow control.
  EXPECT_TRUE(pump([&] { return session_->native()->latencyMs().has_value(); }));

  // The stream keeps up with later changes.
  painter().recolor(windows[3], 0x101010);
  painter().sync();
  EXPECT_TRUE(peerShows({kQuadrants[0], kQuadrants[1], kQuadrants[2], 0x101010}));
  EXPECT_GT(session_->frameCount(), 0);

  peer_.close();
  ASSERT_TRUE(pump([&] {
    auto it = session_->screens()->infos().find(kIPad.id);
    return it != session_->screens()->infos().end() && it->second.reconnecting;
  }));
  EXPECT_EQ(miravaMonitors().size(), 1u);  // kept while the iPad may come back
  main_->advance(kGrace + 0.1);
  ASSERT_TRUE(pump([&] { return session_->screens()->infos().empty(); }));
  EXPECT_TRUE(miravaMonitors().empty());
  EXPECT_EQ(test::listMonitors(display()).size(), 1u);
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
}

// Dark pixels (well below the light background) within 24 pixels of (x, y)
// of the peer's newest picture.
int darkNear(const test::DecodedPicture& picture, int x, int y) {
  int dark = 0;
  for (int row = std::max(0, y - 24); row < std::min(picture.height, y + 24); ++row) {
    for (int col = std::max(0, x - 24); col < std::min(picture.width, x + 24); ++col) {
      dark += picture.y[static_cast<std::size_t>(row) * static_cast<std::size_t>(picture.width) +
                        static_cast<std::size_t>(col)] < 100;
    }
  }
  return dark;
}

// Nothing is drawn, only the pointer moves: the stream is woken by the motion
// and the cursor shows at its new place, and no longer at its old one.
TEST_F(DisplaySessionX11Test, ACursorThatOnlyMovesStillReachesThePeer) {
  admitPeer();
  ASSERT_EQ(session_->start(), std::nullopt);
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenRect desktop = *session_->screens()->infos().at(kIPad.id).desktop;
  const int x = static_cast<int>(desktop.x), y = static_cast<int>(desktop.y);
  painter().fill(x, y, 1194, 834, 0xE0E0E0);
  painter().sync();
  ASSERT_TRUE(peerShows({0xE0E0E0, 0xE0E0E0, 0xE0E0E0, 0xE0E0E0}));

  // Where a point of the display lies in the streamed picture.
  auto inPicture = [&](int dx, int dy) {
    auto picture = peer_.latestPicture();
    return std::make_pair(dx * picture->width / 1194, dy * picture->height / 834);
  };
  const std::pair<int, int> first{600, 400}, second{200, 150};
  painter().warpPointer(x + first.first, y + first.second);
  const auto a = inPicture(first.first, first.second);
  const auto b = inPicture(second.first, second.second);
  EXPECT_TRUE(pump([&] { return darkNear(*peer_.latestPicture(), a.first, a.second) > 10; }))
      << "the cursor shows where the pointer went";
  painter().warpPointer(x + second.first, y + second.second);
  EXPECT_TRUE(pump([&] {
    auto picture = peer_.latestPicture();
    return darkNear(*picture, b.first, b.second) > 10 && darkNear(*picture, a.first, a.second) == 0;
  })) << "the cursor moved on and its old place shows the display again";
}

TEST_F(DisplaySessionX11Test, WithoutVirtualDisplaysTheIPadGetsAMirrorOfTheMainDisplay) {
  DisplayCapability::simulateUnavailable = true;
  drawQuadrants(0, 0, 1440, 900);
  ASSERT_EQ(session_->start(), std::nullopt);
  EXPECT_EQ(session_->mode(), DisplayMode::mirrorFallback);
  admitPeer();
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenInfo info = session_->screens()->infos().at(kIPad.id);
  EXPECT_EQ(info.mode, ScreenMode::mirror);
  EXPECT_TRUE(info.degraded);
  EXPECT_EQ(info.desktop, std::nullopt);
  EXPECT_TRUE(miravaMonitors().empty());
  EXPECT_EQ(test::listMonitors(display()).size(), 1u);

  ASSERT_TRUE(peerShows(kQuadrants));
  EXPECT_EQ(peer_.latestPicture()->width, 1024);
  EXPECT_EQ(peer_.latestPicture()->height, 640);
  EXPECT_EQ(peer_.decodeFailures(), 0u);
  const auto lines = traces();
  EXPECT_NE(std::find(lines.begin(), lines.end(), DisplaySession::mirrorFallbackTrace), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Mirava screen AAAAAAAA: mirroring main display stream=1024x640"),
            lines.end());

  bool stopped = false;
  session_->stop([&] { stopped = true; });
  EXPECT_TRUE(pump([&] { return stopped; }));
  EXPECT_TRUE(session_->screens()->infos().empty());
  EXPECT_EQ(session_->mode(), DisplayMode::idle);
  EXPECT_FALSE(session_->native()->streaming());
  EXPECT_FALSE(peer_.closed());  // the iPad stays connected
}

// Without the heartbeat, whose stale-frame reset would also re-send the
// picture, only the server's relief report can bring a held-back picture out.
class DisplaySessionFlowX11Test : public DisplaySessionX11Test {
 protected:
  double heartbeat() const override { return 0; }
};

TEST_F(DisplaySessionFlowX11Test, PictureHeldWhileThePeerFallsBehindGoesOutWhenItAcknowledges) {
  admitPeer();
  ASSERT_EQ(session_->start(), std::nullopt);
  ASSERT_TRUE(pump([&] { return live(); }));
  const ScreenRect desktop = *session_->screens()->infos().at(kIPad.id).desktop;
  auto windows = drawQuadrants(static_cast<int>(desktop.x), static_cast<int>(desktop.y), 1194, 834);
  ASSERT_TRUE(peerShows(kQuadrants));

  // Frames without acknowledgement make the screen congested: changes go on
  // until the server counts enough of them.
  peer_.setAckFrames(false);
  for (int change = 0; change < 8 && !session_->native()->isCongested(kIPad.id); ++change) {
    const std::uint32_t colour = change % 2 ? 0xF0F0F0 : 0x101010;
    painter().recolor(windows[3], colour);
    painter().sync();
    pump([&] {
      return session_->native()->isCongested(kIPad.id) ||
             test::closeTo(test::quadrantColours(*peer_.latestPicture())[3], test::bgrOf(colour));
    });
  }
  ASSERT_TRUE(pump([&] { return session_->native()->isCongested(kIPad.id); }));

  // The next picture is captured but held back.
  const std::array<std::uint32_t, 4> held{kQuadrants[0], kQuadrants[1], kQuadrants[2], 0x808080};
  const std::int64_t countBefore = session_->frameCount();
  painter().recolor(windows[3], 0x808080);
  painter().sync();
  ASSERT_TRUE(pump([&] { return session_->frameCount() > countBefore; }));
  main_->runPending();
  EXPECT_FALSE(test::closeTo(test::quadrantColours(*peer_.latestPicture())[3], test::bgrOf(0x808080)));

  // Acknowledgements relieve the screen; the relief reaches the backend
  // through the main queue and the held picture is encoded and sent.
  ASSERT_TRUE(peer_.acknowledgeHeld());
  EXPECT_TRUE(peerShows(held));
  EXPECT_FALSE(session_->native()->isCongested(kIPad.id));
}

// Nothing is drawn after the display appears, and no heartbeat re-sends: the
// first picture of the new stream, and the key frame each arriving session
// asks for, must still reach the peer, however static the screen.
class StaticDisplayX11Test : public DisplaySessionFlowX11Test {
 protected:
  void expectPicture(test::NativePeer& peer) {
    const auto stream = ScreenGeometry::streamSize(2388, 1668, 1024);
    ASSERT_TRUE(pump([&] { return peer.latestPicture().has_value(); }, 5s));
    const auto picture = peer.latestPicture();
    EXPECT_EQ(picture->width, stream.width);
    EXPECT_EQ(picture->height, stream.height);
    EXPECT_GE(peer.keyframesReceived(), 1u);
    EXPECT_EQ(peer.decodeFailures(), 0u);
  }

  // The first session gets a picture, and so does the iPad coming back within
  // the grace period, and so does its own key-frame request.
  void expectPicturesWithoutDrawing() {
    ASSERT_TRUE(pump([&] { return live(); }));
    expectPicture(peer_);
    if (HasFatalFailure()) return;

    peer_.close();
    ASSERT_TRUE(pump([&] {
      auto it = session_->screens()->infos().find(kIPad.id);
      return it != session_->screens()->infos().end() && it->second.reconnecting;
    }));
    test::NativePeer returning;
    ASSERT_TRUE(kIPad.admit(returning, session_->native()->listeningPort(), credential_));
    ASSERT_TRUE(pump([&] { return live(); }));
    EXPECT_EQ(miravaMonitors().size(), 1u);  // the same display, kept
    expectPicture(returning);
    if (HasFatalFailure()) return;

    const std::size_t keyframes = returning.keyframesReceived();
    ASSERT_TRUE(returning.send(WireType::requestKey));
    EXPECT_TRUE(pump([&] { return returning.keyframesReceived() > keyframes; }, 5s));
    EXPECT_EQ(returning.decodeFailures(), 0u);
  }
};

TEST_F(StaticDisplayX11Test, AdmittedBeforeTheSessionStarts) {
  admitPeer();
  ASSERT_EQ(session_->start(), std::nullopt);
  expectPicturesWithoutDrawing();
}

TEST_F(StaticDisplayX11Test, AdmittedToARunningSession) {
  ASSERT_EQ(session_->start(), std::nullopt);
  pump([] { return false; }, 200ms);  // the idle session settles
  admitPeer();
  expectPicturesWithoutDrawing();
}

}  // namespace
}  // namespace mirava
