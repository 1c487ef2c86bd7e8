// The display system chosen by what a real compositor offers, whatever its
// session calls itself: cage (names no desktop, offers wlr-screencopy) gets
// the wlroots wing and its main output is mirrored; weston (no
// wlr-screencopy), unnamed or named, gets the wlroots wing too, which tells
// the window that nothing can be captured there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "app/DisplaySystemChoice.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/SystemScreenBackend.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/wayland/SessionShell.h"
#include "support/wayland/SwaySession.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// A compositor started headless in a runtime folder of its own; its Wayland socket's name once it listens.
struct Compositor {
  test::TempDir runtime;
  test::TempDir home;
  pid_t pid = -1;
  std::string socket;

  Compositor(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    ::chmod(runtime.path().c_str(), 0700);
    ::chmod(home.path().c_str(), 0700);
    std::vector<std::string> env = environment;
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
    env.push_back("HOME=" + home.path());
    env.push_back("WAYLAND_DISPLAY=");
    // Where this process is root, as a user of its own (cage refuses root).
    auto run = test::SwaySession::unprivileged(command, {runtime.path(), home.path()});
    if (!run) return;
    pid = test::spawn(*run, env);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid > 0 && socket.empty() && std::chrono::steady_clock::now() < deadline && !test::hasEnded(pid)) {
      std::error_code failed;
      for (const auto& entry : std::filesystem::directory_iterator(runtime.path(), failed))
        if (entry.is_socket(failed)) socket = entry.path().filename().string();
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Compositor() { test::stop(pid); }

  // The environment of a client of it, in a session named `desktop` (empty: none).
  std::vector<std::string> client(const std::string& desktop) const {
    return {"WAYLAND_DISPLAY=" + socket, "XDG_RUNTIME_DIR=" + runtime.path(), "XDG_SESSION_TYPE=wayland",
            "XDG_CURRENT_DESKTOP=" + desktop, "SWAYSOCK=", "DISPLAY=",
            // No session bus: nothing of GNOME's or KDE's answers there.
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.path() + "/no-bus"};
  }
};

TEST(DisplaySystemChoiceWaylandTest, CageGetsTheWlrootsWingAndItsOutputIsMirrored) {
  Compositor cage({"cage", "--", "sleep", "600"},
                  {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
  ASSERT_FALSE(cage.socket.empty()) << "cage did not come up";
  test::EnvironmentScope scope(cage.client(""));
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  {
    auto system = chooseDisplaySystem(nullptr);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->name(), "wlroots");
    setDisplaySystem(system);
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return system->captureAccess(); }, 20s)) << system->limitation();
    EXPECT_FALSE(system->virtualDisplayAvailable());
    auto sink = std::make_shared<test::StreamStandIn>();
    auto backend = SystemScreenBackend::make(sink);
    std::optional<std::optional<DisplayFailure>> started;
    backend->startMirror("AAAAAAAA", ScreenQuality::sd, ScreenOrientation::landscape,
                         [&](std::optional<DisplayFailure> f) { started = f; });
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return started.has_value(); }, 20s));
    ASSERT_FALSE(*started) << (*started)->message;
    EXPECT_TRUE(test::pumpUntil(*main, [&] { return test::lastPicture(sink->frames("AAAAAAAA")).has_value(); }, 20s));
    backend->stop("AAAAAAAA", [] {});
    backend.reset();
    setDisplaySystem(nullptr);
  }
  main->runPending();
  setMainQueue(nullptr);
}

TEST(DisplaySystemChoiceWaylandTest, WestonUnnamedOrNamedGetsTheWingThatSaysNothingCanBeCaptured) {
  Compositor weston({"weston", "--backend=headless-backend.so", "--width=1024", "--height=768", "--idle-time=0"}, {});
  ASSERT_FALSE(weston.socket.empty()) << "weston did not come up";
  for (const std::string desktop : {"", "Weston", "GNOME"}) {
    test::EnvironmentScope scope(weston.client(desktop));
    auto main = std::make_shared<ManualQueue>();
    setMainQueue(main);
    {
      auto system = chooseDisplaySystem(nullptr);
      ASSERT_TRUE(system);
      EXPECT_EQ(system->name(), "wlroots") << desktop;
      EXPECT_TRUE(test::pumpUntil(*main, [&] { return !system->limitation().empty(); }, 20s)) << desktop;
      EXPECT_NE(system->limitation().find("cannot"), std::string::npos) << desktop << ": " << system->limitation();
      EXPECT_FALSE(system->captureAccess()) << desktop;
    }
    main->runPending();
    setMainQueue(nullptr);
  }
}

}  // namespace
}  // namespace mirava
