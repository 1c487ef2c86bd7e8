// The real program in a headless GNOME Wayland session with no X server at
// all: it starts on Qt's Wayland platform with mutter's display system, its
// window shows on the main monitor, a remembered iPad (the native test peer)
// is admitted and streams a monitor of its own size that mutter lists beside
// the main one, a move made in GNOME's Displays settings becomes the iPad's
// saved place, and killing the program leaves no monitor behind. Each test
// runs in a network namespace of its own and reaches nothing beyond it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationSession.h"
#include "support/PrivateNetwork.h"
#include "support/SilentBus.h"
#include "model/DeviceRegistry.h"
#include "model/Wire.h"
#include "platform/defaults/UserDefaults.h"
#include "support/ChildEnvironment.h"
#include "support/TempDir.h"
#include "support/peer/NativePeer.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/MutterSession.h"

namespace mirava {
namespace {

using test::rememberedID;
using test::readFile;
using test::waitFor;

class ApplicationWaylandTest : public test::ApplicationSession<test::MutterSession> {
 protected:
  // Waits until a picture of the main monitor, cast as the desktop's own
  // screenshot tools would, satisfies `check`.
  bool mainMonitorShows(const std::function<bool(const PixelFrame&)>& check) {
    test::MutterSession::Scope scope(*session_);
    auto main = std::make_shared<ManualQueue>();
    setMainQueue(main);
    auto system = makeMutterDisplaySystem();
    bool seen = false;
    {
      auto queue = std::make_shared<SerialQueue>("test.grab");
      std::shared_ptr<CaptureStream> stream;
      std::mutex lock;
      PixelFrame newest;
      if (test::pumpUntil(*main, [&] { return system->mainDisplayID() != 0; }, std::chrono::seconds(20))) {
        const ScreenRect area = system->rect(system->mainDisplayID());
        stream = system->stream(CapturableDisplay{system->mainDisplayID(), static_cast<int>(area.width),
                                                  static_cast<int>(area.height)},
                                static_cast<int>(area.width), static_cast<int>(area.height), FloatRect{});
      }
      if (stream) {
        stream->onFrame = [&](const CapturedFrame& frame) {
          if (frame.status != FrameStatus::complete) return;
          std::lock_guard<std::mutex> guard(lock);
          newest = frame.picture;
        };
        stream->start(queue);
        seen = test::pumpUntil(
            *main,
            [&] {
              std::lock_guard<std::mutex> guard(lock);
              return !newest.empty() && check(newest);
            },
            std::chrono::seconds(30));
        stream->stop();
      }
      stream.reset();
    }
    system.reset();
    main->runPending();
    setMainQueue(nullptr);
    return seen;
  }

  // Whether mutter comes to list its own monitor alone.
  bool noMonitorOfOurs() {
    return waitFor(
        [&] {
          const std::string now = session_->currentState();
          return !now.empty() && now.find("Meta-1") == std::string::npos;
        },
        std::chrono::seconds(20));
  }

};

TEST_F(ApplicationWaylandTest, ARememberedIPadStreamsAMonitorOfItsOwnThatFollowsTheSettingsAndGoesWithTheProgram) {
  const std::string credential = rememberBeforeLaunch();
  ASSERT_FALSE(credential.empty());
  launch();
  ASSERT_TRUE(waitFor([&] { return output().find("mutter's screen casts answer") != std::string::npos; },
                      std::chrono::seconds(30)))
      << output();
  EXPECT_NE(output().find("Mirava: display system mutter"), std::string::npos) << output();

  test::NativePeer peer;
  admit(peer, credential, 2048, 1536);
  if (HasFatalFailure()) return;
  // The iPad's 1024 x 768 points, beside the main monitor.
  const std::string state = session_->currentState();
  EXPECT_NE(state.find("'1024x768@"), std::string::npos) << state;
  auto picture = peer.latestPicture();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1024);
  EXPECT_EQ(picture->height, 768);
  EXPECT_EQ(peer.decodeFailures(), 0u);

  // The user moves the iPad's display below the main one in GNOME's Displays
  // settings: the program keeps it there as the device's saved place.
  ASSERT_TRUE(session_->applyMonitorsConfig(
      "[(0, 0, 1.0, uint32 0, true, [('Meta-0', '1440x900@60.000', @a{sv} {})]), "
      "(0, 900, 1.0, 0, false, [('Meta-1', '1024x768@60.000', @a{sv} {})])]"))
      << state;
  EXPECT_TRUE(waitFor(
      [&] {
        FileDefaults store(home_.file("config/mirava/defaults.json"));
        auto registry = DeviceRegistry::standard(store, {});
        return registry->screenSettings(rememberedID).origin == ScreenOrigin{0, 900};
      },
      std::chrono::seconds(20)))
      << output();
  // Still streaming from where it now stands.
  const std::size_t keyframes = peer.keyframesReceived();
  ASSERT_TRUE(peer.send(WireType::requestKey));
  EXPECT_TRUE(waitFor([&] { return peer.keyframesReceived() > keyframes; }, std::chrono::seconds(10))) << output();
  EXPECT_NE(session_->currentState().find("(0, 900, 1.0, 0, false, [('Meta-1'"), std::string::npos)
      << session_->currentState();

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Mutter ends a cast whose owner left the bus, and its monitor with it.
  EXPECT_TRUE(noMonitorOfOurs()) << session_->currentState();
}

// BGR of a pixel of the picture.
std::array<int, 3> pixel(const PixelFrame& picture, int x, int y) {
  const std::uint8_t* p = picture.row(y) + 4 * x;
  return {p[0], p[1], p[2]};
}

TEST_F(ApplicationWaylandTest, TheWindowShowsOnTheMainMonitor) {
  launch();
  // The window (920 x 720 centred on 1440 x 900) covers the desktop's
  // background, which is left all around it.
  EXPECT_TRUE(mainMonitorShows([](const PixelFrame& picture) {
    if (picture.width() != 1440 || picture.height() != 900) return false;
    const auto background = pixel(picture, 20, 20);
    auto differs = [&](int x, int y) {
      const auto p = pixel(picture, x, y);
      return std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) + std::abs(p[2] - background[2]) > 60;
    };
    int covered = 0, points = 0;
    for (int y = 110; y < 790; y += 40) {
      for (int x = 300; x < 1140; x += 40, ++points) covered += differs(x, y);
    }
    return covered * 10 > points * 8 && !differs(1420, 880) && !differs(20, 880) && !differs(1420, 20);
  })) << output();
}

// Whether one line of `text` holds both `first` and, after it, `second`.
bool aLineHolds(const std::string& text, const std::string& first, const std::string& second) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(first);
    if (at != std::string::npos && line.find(second, at) != std::string::npos) return true;
  }
  return false;
}

// A second launch from a terminal, with no launch token: mutter raises no
// window for it, so the launch says that the window stays and asks for
// attention, and the running copy asks with an xdg-activation token of its
// own (which GNOME shows as "Mirava is ready").
TEST_F(ApplicationWaylandTest, ASecondLaunchWithoutALaunchTokenSaysTheWindowAsksForAttention) {
  // The first copy's Wayland requests, as libwayland prints them.
  launch({"WAYLAND_DEBUG=client"});
  ASSERT_TRUE(waitFor([&] { return output().find("mutter's screen casts answer") != std::string::npos; },
                      std::chrono::seconds(30)))
      << output();
  pid_t second = -1;
  launch({"XDG_ACTIVATION_TOKEN="}, "second.txt", &second);
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(second, &status, WNOHANG) == second; }, std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string said = readFile(home_.file("second.txt"));
  EXPECT_EQ(said.find("brought to the front"), std::string::npos) << said;
  EXPECT_NE(said.find("Mirava is already running on this display. The desktop brings a window to the front only for "
                      "a launch it started itself, so Mirava's window stays where it is and asks for your attention "
                      "instead."),
            std::string::npos)
      << said;
  // A token of its own, then its window activated with it.
  EXPECT_TRUE(waitFor([&] { return aLineHolds(output(), "xdg_activation_token_v1", ".commit()"); },
                      std::chrono::seconds(20)))
      << "no token asked for";
  EXPECT_TRUE(waitFor([&] { return aLineHolds(output(), "xdg_activation_v1", ".activate("); }, std::chrono::seconds(20)))
      << "the window was not activated with it";
}

// Whether the program's Wayland requests (WAYLAND_DEBUG=client) attached a
// picture to its window's surface.
bool windowDrawn(const std::string& requests) {
  const auto titled = requests.find("set_title(\"Mirava\")");
  return titled != std::string::npos && requests.find(".attach(wl_buffer", titled) != std::string::npos;
}

// The session bus stopped (SIGSTOP) before the program starts holds
// nothing: the window is drawn, the program listens and says that the bus
// does not answer, and the display system is chosen by the desktop's name.
// Once the bus is continued, mutter's screen casts answer and the window
// shows on the main monitor.
TEST_F(ApplicationWaylandTest, AStoppedSessionBusHoldsNothingAndMuttersCastsAreTakenUpOnceItAnswers) {
  ASSERT_EQ(::kill(session_->busPid(), SIGSTOP), 0);
  struct Continued {
    pid_t bus;
    ~Continued() { ::kill(bus, SIGCONT); }
  } continued{session_->busPid()};
  const auto started = std::chrono::steady_clock::now();
  launch({"WAYLAND_DEBUG=client"});
  // The window's first picture is attached to its surface; bounds only a
  // hang crosses (QtDBus waits for a stopped bus without end).
  ASSERT_TRUE(waitFor([&] { return windowDrawn(output()); }, std::chrono::seconds(60))) << output().substr(0, 4000);
  const double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("windowUpSeconds", std::to_string(up));
  std::printf("the window was drawn %.2f s after the launch\n", up);
  EXPECT_TRUE(waitFor([&] { return output().find("Mirava D-Bus: the session bus at " + session_->busAddress() + " does not answer") != std::string::npos; },
                      std::chrono::seconds(30)));
  EXPECT_NE(output().find("Mirava: display system mutter"), std::string::npos);
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(30)));

  ASSERT_EQ(::kill(session_->busPid(), SIGCONT), 0);
  EXPECT_TRUE(waitFor([&] { return output().find("mutter's screen casts answer") != std::string::npos; },
                      std::chrono::seconds(60)));
  EXPECT_TRUE(mainMonitorShows([](const PixelFrame& picture) {
    if (picture.width() != 1440 || picture.height() != 900) return false;
    const auto background = pixel(picture, 20, 20);
    const auto middle = pixel(picture, 720, 450);
    return std::abs(middle[0] - background[0]) + std::abs(middle[1] - background[1]) +
               std::abs(middle[2] - background[2]) > 60;
  }));
  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30)));
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The same with a session bus that takes the connection and never speaks,
// or whose queue is full, in place of the session's own for the program.
class SilentSessionBusWaylandTest : public ApplicationWaylandTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentSessionBusWaylandTest, TheWindowIsDrawnAndTheDesktopsNameChoosesTheDisplaySystem) {
  test::SilentBus bus(GetParam());
  ASSERT_TRUE(bus.ready());
  const auto started = std::chrono::steady_clock::now();
  launch({"WAYLAND_DEBUG=client", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(waitFor([&] { return windowDrawn(output()); }, std::chrono::seconds(60))) << output().substr(0, 4000);
  std::printf("the window was drawn %.2f s after the launch\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_TRUE(waitFor([&] { return output().find("Mirava D-Bus: the session bus at " + bus.address() + " does not answer") != std::string::npos; },
                      std::chrono::seconds(30)));
  EXPECT_NE(output().find("Mirava: display system mutter"), std::string::npos);
  test::NativePeer peer;
  EXPECT_TRUE(waitFor([&] { return peer.connect(nativePort); }, std::chrono::seconds(30)));
  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30)));
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Buses, SilentSessionBusWaylandTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AcceptsAndNeverSpeaks" : "QueueFull";
                         });

TEST_F(ApplicationWaylandTest, TerminationLeavesNoMonitorAndEndsCleanly) {
  const std::string credential = rememberBeforeLaunch();
  launch();
  test::NativePeer peer;
  admit(peer, credential, 2732, 2048);
  if (HasFatalFailure()) return;
  EXPECT_NE(session_->currentState().find("'1366x1024@"), std::string::npos);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30)))
      << output();
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_TRUE(noMonitorOfOurs()) << session_->currentState();
}

}  // namespace
}  // namespace mirava
