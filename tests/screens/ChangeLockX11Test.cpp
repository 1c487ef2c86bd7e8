// The change lock on a real dummy Xorg, held by another thread past the wait
// of a layout change: making, moving and removing a display give up without
// a grab of the server and leave the layout as it was; the display watcher
// does not follow a moved output meanwhile; and a display the X11 display
// system gave up so is made once the lock is free.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/MonitorLayout.h"
#include "platform/x11/ServerGrab.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/DisplaySystem.h"
#include "screens/VirtualDisplay.h"
#include "support/ChildProcess.h"
#include "support/screens/ScreenX11Fixture.h"

namespace mirava {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The change lock, held by a thread of its own from construction until
// destruction, as a layout change waiting on a stalled server holds it.
class HeldChanges {
 public:
  HeldChanges()
      : thread_([this] {
          std::unique_lock<std::mutex> guard(lock_);
          const x11::ChangeHold hold = x11::MonitorLayout::holdChanges("a test's change");
          held_ = hold.owns_lock();
          ready_ = true;
          changed_.notify_all();
          changed_.wait(guard, [this] { return release_; });
        }) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ready_; });
  }
  ~HeldChanges() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HeldChanges(const HeldChanges&) = delete;
  HeldChanges& operator=(const HeldChanges&) = delete;
  bool held() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false, held_ = false, release_ = false;
  std::thread thread_;
};

// What a layout change would alter: monitors, framebuffer, lit CRTCs and the
// owner mark of one monitor.
struct Layout {
  std::vector<x11::Monitor> monitors;
  std::optional<x11::Size> framebuffer;
  std::vector<x11::Rect> crtcs;
  std::optional<std::string> mark;
  bool operator==(const Layout&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  for (const auto& m : layout.monitors) out << m.name << "@" << m.rect.x << "," << m.rect.y << " ";
  out << "crtcs=" << layout.crtcs.size() << " mark=" << layout.mark.value_or("-");
  return out;
}

class ChangeLockX11Test : public test::ScreenX11Fixture {
 protected:
  Layout layout(std::uint32_t marked = 0) {
    auto c = x11::Connection::open(display());
    if (!c) return {};
    return {x11::MonitorLayout::monitors(*c), x11::MonitorLayout::framebuffer(*c), x11::MonitorLayout::crtcAreas(*c),
            marked ? x11::MonitorLayout::ownerMark(*c, marked) : std::nullopt};
  }
  bool traced(const std::string& text) {
    for (const std::string& line : traces())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Steps the manual main queue, its clock with it, until `done`.
  template <class Done>
  bool step(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (Clock::now() > deadline) return false;
      main_->advance(0.05);
      main_->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST_F(ChangeLockX11Test, MakingMovingAndRemovingADisplayGiveUpWithoutAGrabAndChangeNothing) {
  VDHandle kept = VDCreateVirtualDisplaySized("kept", 1, true, 640, 480);
  ASSERT_NE(kept.displayID, 0u);
  const std::uint32_t keptID = kept.displayID;
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  const Layout before = layout(keptID);
  ASSERT_TRUE(before.mark);
  HeldChanges held;
  ASSERT_TRUE(held.held());
  const std::uint64_t grabs = x11::ServerGrab::grabsTaken();

  // A change waits seconds for the one before it, then gives up.
  const auto asked = Clock::now();
  VDHandle made = VDCreateVirtualDisplaySized("given up", 2, true, 800, 600);
  EXPECT_GE(secondsSince(asked), 1.0) << "the change did not wait for the one before it";
  EXPECT_EQ(made.displayID, 0u);
  EXPECT_NE(made.statusCode, 0);
  EXPECT_TRUE(traced("making a display waited"));

  EXPECT_EQ(x11::MonitorLayout::move(*connection, keptID, {1440, 200, 640, 480}), x11::LayoutResult::refused);
  EXPECT_TRUE(traced("a change of the display layout waited"));

  // The display stays whole, mark and output included; the next sweep takes it.
  kept = {};
  EXPECT_TRUE(traced("removing a display waited"));

  EXPECT_EQ(x11::ServerGrab::grabsTaken(), grabs) << "the server was grabbed without the change lock";
  EXPECT_EQ(layout(keptID), before);
}

TEST_F(ChangeLockX11Test, TheWatcherDoesNotFollowAMovedOutputWithoutTheChangeLock) {
  VDHandle handle = VDCreateVirtualDisplaySized("followed", 1, true, 640, 480);
  ASSERT_NE(handle.displayID, 0u);
  ASSERT_FALSE(handle.output.empty());
  DisplayChangeMonitor monitor(*main_);
  monitor.onChange = [] {};
  ASSERT_TRUE(monitor.start());
  const Layout before = layout();
  {
    HeldChanges held;
    // A desktop tool moves the display's output down.
    ASSERT_TRUE(test::xrandr(display(), "--output " + handle.output + " --pos 1440x100"));
    ASSERT_TRUE(step([&] { return traced("following moved outputs waited"); }));
    // The reading that follows the give-up is posted once it is made.
    ASSERT_TRUE(step([&] { return main_->pendingCount() > 0; }));
    EXPECT_EQ(layout().monitors, before.monitors) << "a monitor was moved without the change lock";
  }
  monitor.stop();
}

TEST_F(ChangeLockX11Test, ADisplayGivenUpForTheChangeLockIsMadeOnceTheLockIsFree) {
  auto system = makeX11DisplaySystem();
  std::optional<DisplayResult<VDHandle>> made;
  {
    HeldChanges held;
    system->createExtended("iPad", 1, 640, 480, {1440, 0}, [&](DisplayResult<VDHandle> result) { made = std::move(result); });
    EXPECT_FALSE(made) << "a display given up for the change lock failed for good";
  }
  ASSERT_TRUE(step([&] { return made.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<VDHandle>(*made)) << std::get<DisplayFailure>(*made).message;
  const VDHandle& handle = std::get<VDHandle>(*made);
  EXPECT_NE(handle.displayID, 0u);
  EXPECT_EQ(system->rect(handle.displayID), (ScreenRect{1440, 0, 640, 480}));
  EXPECT_TRUE(traced("it is made again"));
  // Only the one display is there, none left of the attempt given up.
  EXPECT_EQ(x11::MonitorLayout::withPrefix(*x11::Connection::shared(), kVirtualDisplayNamePrefix).size(), 1u);
}

}  // namespace
}  // namespace mirava
