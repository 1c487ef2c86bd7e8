// Virtual displays, display configuration and display-change events on a real
// X server: the dummy Xorg (its framebuffer grows) and Xvfb (it cannot).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "platform/dispatch/ManualQueue.h"
#include "platform/x11/MonitorLayout.h"
#include "platform/x11/ServerGrab.h"
#include "screens/DisplayCapability.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/ExtendedDesktop.h"
#include "screens/DisplayOwner.h"
#include "screens/VirtualDisplay.h"
#include "support/ChildProcess.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using test::XServer;

const ScreenRect kMain{0, 0, 1440, 900};

// The xrandr line of the monitor whose name contains `name`, or "".
std::string monitorLine(const std::string& display, const std::string& name) {
  for (const std::string& line : test::listMonitors(display)) {
    if (line.find(name) != std::string::npos) return line;
  }
  return {};
}

VDHandle created(const DisplayResult<VDHandle>& result) {
  if (auto* failure = std::get_if<DisplayFailure>(&result)) {
    ADD_FAILURE() << failure->message;
    return {};
  }
  return std::get<VDHandle>(result);
}

class VirtualDisplayX11Test : public test::XServerFixture {};

TEST_F(VirtualDisplayX11Test, CreatingGrowsTheFramebufferAndReleasingGivesItBack) {
  EXPECT_TRUE(VDVirtualDisplayAvailable());
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
  {
    VDHandle handle = VDCreateVirtualDisplaySized("iPad", 7, true, 1024, 768);
    ASSERT_EQ(handle.statusCode, 0);
    EXPECT_NE(handle.displayID, 0u);
    ASSERT_TRUE(handle.object);
    // Right of the main display; millimetres of 2048 x 1536 pixels at 264 per inch.
    EXPECT_THAT(monitorLine(display(), "Mirava · iPad #7"), HasSubstr("1024/197x768/147+1440+0"));
    EXPECT_EQ(test::framebufferText(display()), "2464 x 900");
    VDHandle copy = handle;
    handle = VDHandle();
    EXPECT_NE(monitorLine(display(), "Mirava · iPad #7"), "") << "a copy keeps the display";
  }
  EXPECT_EQ(monitorLine(display(), "Mirava"), "");
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
}

TEST_F(VirtualDisplayX11Test, TheUsersResolutionOutlivesEveryResize) {
  // The layer's connection is open before the user changes the resolution.
  ASSERT_TRUE(VDVirtualDisplayAvailable());
  ASSERT_TRUE(test::xrandr(display(), "--dpi 192"));
  auto near192 = [&] {
    auto [across, down] = test::dotsPerInch(display());
    return std::abs(across - 192) < 1 && std::abs(down - 192) < 1;
  };
  ASSERT_TRUE(near192());
  {
    VDHandle below = created(ExtendedDesktop::createSized("dpi", 1, 1024, 768, {0, 900}));
    ASSERT_NE(below.displayID, 0u);
    EXPECT_EQ(test::framebufferText(display()), "1440 x 1668");
    EXPECT_TRUE(near192()) << test::dotsPerInch(display()).first;
    ASSERT_TRUE(ExtendedDesktop::move(below.displayID, {1440, 0}));
    EXPECT_EQ(test::framebufferText(display()), "2464 x 900");
    EXPECT_TRUE(near192()) << test::dotsPerInch(display()).first;
  }
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
  EXPECT_TRUE(near192()) << test::dotsPerInch(display()).first;
}

TEST_F(VirtualDisplayX11Test, SizeLimitsAndStatuses) {
  struct Case {
    std::uint64_t width, height;
    std::int64_t status;
  } cases[] = {{319, 768, 2}, {1024, 239, 2}, {4097, 768, 2}, {1024, 4097, 2}, {320, 240, 0}, {4096, 4096, 0}};
  for (const auto& c : cases) {
    VDHandle handle = VDCreateVirtualDisplaySized("limits", 1, true, c.width, c.height);
    EXPECT_EQ(handle.statusCode, c.status) << c.width << "x" << c.height;
    EXPECT_EQ(handle.displayID == 0, c.status != 0);
  }
  // Without HiDPI the physical size is that of the points themselves: half.
  VDHandle plain = VDCreateVirtualDisplaySized("plain", 1, false, 1024, 768);
  ASSERT_EQ(plain.statusCode, 0);
  EXPECT_THAT(monitorLine(display(), "plain #1"), HasSubstr("1024/98x768/73"));
  plain = VDHandle();
  // Without any X server the size check still answers 2, the rest 1.
  x11::Connection::setDisplayName(":4999");
  EXPECT_EQ(VDCreateVirtualDisplaySized("limits", 1, true, 319, 768).statusCode, 2);
  EXPECT_EQ(VDCreateVirtualDisplaySized("limits", 1, true, 1024, 768).statusCode, 1);
  EXPECT_FALSE(VDVirtualDisplayAvailable());
  EXPECT_TRUE(ExtendedDesktop::activeDisplayRects({}).empty());
  EXPECT_FALSE(ExtendedDesktop::preflightScreenCaptureAccess());
}

TEST_F(VirtualDisplayX11Test, AFramebufferThatCannotGrowIsStatusFourAndLeavesNothing) {
  // VideoRam holds about 256 MB: a few 4096 x 4096 displays exhaust it.
  std::vector<VDHandle> held;
  VDHandle last;
  for (int i = 0; i < 8; ++i) {
    last = VDCreateVirtualDisplaySized("big", static_cast<std::uint32_t>(i), false, 4096, 4096);
    if (last.statusCode != 0) break;
    held.push_back(last);
  }
  ASSERT_EQ(last.statusCode, 4);
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(test::listMonitors(display()).size(), held.size() + 1);
  std::string size = std::to_string(1440 + 4096 * held.size()) + " x 4096";
  EXPECT_EQ(test::framebufferText(display()), size);
  held.clear();
  EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
}

TEST_F(VirtualDisplayX11Test, TwoIPadsOfOneNameGetTwoDisplays) {
  VDHandle a = VDCreateVirtualDisplaySized("Kim's\niPad", 1, true, 1024, 768);
  VDHandle b = VDCreateVirtualDisplaySized("Kim's\niPad", 2, true, 800, 600);
  ASSERT_EQ(a.statusCode, 0);
  ASSERT_EQ(b.statusCode, 0);
  EXPECT_NE(a.displayID, b.displayID);
  EXPECT_THAT(monitorLine(display(), "Kim's iPad #1"), HasSubstr("1024/197x768/147+1440+0"));
  EXPECT_THAT(monitorLine(display(), "Kim's iPad #2"), HasSubstr("800/153x600/115+2464+0"));
  EXPECT_EQ(test::framebufferText(display()), "3264 x 900");
  a = VDHandle();
  EXPECT_EQ(monitorLine(display(), "#1"), "");
  EXPECT_NE(monitorLine(display(), "#2"), "");
  // The framebuffer holds what remains: the second display where it is.
  EXPECT_EQ(test::framebufferText(display()), "3264 x 900");
}

TEST_F(VirtualDisplayX11Test, MonitorNamesAreCappedAndCleaned) {
  std::string longName(200, 'x');
  std::string name = virtualDisplayMonitorName(longName, 9);
  EXPECT_EQ(name, std::string("Mirava · ") + std::string(kVirtualDisplayNameMaxBytes, 'x') + " #9");
  // A cut never splits a character: 22 three-byte characters are 66 bytes.
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += "屏";
  EXPECT_EQ(virtualDisplayMonitorName(chinese, 1), "Mirava · " + chinese.substr(0, 63) + " #1");
  EXPECT_EQ(virtualDisplayMonitorName("a\tb\x01" "c\xff", 3), "Mirava · a b c\xEF\xBF\xBD #3");
  VDHandle handle = VDCreateVirtualDisplaySized("$(touch /tmp/x); `id`", 4, true, 640, 480);
  ASSERT_EQ(handle.statusCode, 0);
  EXPECT_NE(monitorLine(display(), "$(touch /tmp/x); `id` #4"), "");
}

TEST_F(VirtualDisplayX11Test, CreateSizedPlacesTheDisplayInTheGlobalSpace) {
  VDHandle right = created(ExtendedDesktop::createSized("right", 1, 1024, 768, {1440, 66}));
  ASSERT_NE(right.displayID, 0u);
  EXPECT_EQ(ExtendedDesktop::rect(right.displayID), (ScreenRect{1440, 66, 1024, 768}));
  EXPECT_THAT(monitorLine(display(), "right #1"), HasSubstr("+1440+66"));
  EXPECT_EQ(test::framebufferText(display()), "2464 x 900");

  // Left of the main display: everything shifts so X stays non-negative, and
  // the global space keeps the main display at the origin.
  VDHandle left = created(ExtendedDesktop::createSized("left", 2, 1024, 768, {-1024, 66}));
  ASSERT_NE(left.displayID, 0u);
  EXPECT_EQ(ExtendedDesktop::rect(left.displayID), (ScreenRect{-1024, 66, 1024, 768}));
  EXPECT_EQ(ExtendedDesktop::rect(right.displayID), (ScreenRect{1440, 66, 1024, 768}));
  std::uint32_t main = ExtendedDesktop::mainDisplayID();
  EXPECT_EQ(ExtendedDesktop::rect(main), kMain);
  EXPECT_THAT(monitorLine(display(), "DUMMY0"), HasSubstr("+1024+0"));
  EXPECT_THAT(monitorLine(display(), "left #2"), HasSubstr("+0+66"));
  EXPECT_EQ(test::framebufferText(display()), "3488 x 900");

  // Main first, then by ascending id; exclusions drop out.
  std::vector<ScreenRect> all = ExtendedDesktop::activeDisplayRects({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], kMain);
  auto rectOf = [](std::uint32_t id) { return ExtendedDesktop::rect(id); };
  std::vector<ScreenRect> expected{kMain, rectOf(std::min(left.displayID, right.displayID)),
                                   rectOf(std::max(left.displayID, right.displayID))};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(ExtendedDesktop::activeDisplayRects({left.displayID}),
            (std::vector<ScreenRect>{kMain, ScreenRect{1440, 66, 1024, 768}}));

  // Releasing the left one shifts everything back and shrinks the framebuffer.
  left = VDHandle();
  EXPECT_THAT(monitorLine(display(), "DUMMY0"), HasSubstr("+0+0"));
  EXPECT_EQ(ExtendedDesktop::rect(right.displayID), (ScreenRect{1440, 66, 1024, 768}));
  EXPECT_EQ(test::framebufferText(display()), "2464 x 900");
}

TEST_F(VirtualDisplayX11Test, MovingADisplay) {
  VDHandle handle = created(ExtendedDesktop::createSized("moving", 3, 1024, 768, {1440, 66}));
  ASSERT_NE(handle.displayID, 0u);
  ASSERT_TRUE(ExtendedDesktop::move(handle.displayID, {208, -768}));
  EXPECT_EQ(ExtendedDesktop::rect(handle.displayID), (ScreenRect{208, -768, 1024, 768}));
  EXPECT_EQ(ExtendedDesktop::rect(ExtendedDesktop::mainDisplayID()), kMain);
  EXPECT_EQ(test::framebufferText(display()), "1440 x 1668");
  ASSERT_TRUE(ExtendedDesktop::move(handle.displayID, {1440, 0}));
  EXPECT_EQ(test::framebufferText(display()), "2464 x 900");
  EXPECT_THAT(monitorLine(display(), "DUMMY0"), HasSubstr("+0+0"));
  // The main display is an output's monitor, not ours to move; nor an unknown id
  // or a place beyond the X coordinate range.
  EXPECT_FALSE(ExtendedDesktop::move(ExtendedDesktop::mainDisplayID(), {10, 10}));
  EXPECT_FALSE(ExtendedDesktop::move(12345, {10, 10}));
  EXPECT_FALSE(ExtendedDesktop::move(handle.displayID, {40000, 0}));
  EXPECT_EQ(ExtendedDesktop::rect(handle.displayID), (ScreenRect{1440, 0, 1024, 768}));
}

TEST_F(VirtualDisplayX11Test, ATakenNameIsRetriedOnceWithAFreshSerial) {
  // Another client holds the name this iPad's display would get.
  painter().setFramebuffer(2464, 900);
  painter().addMonitor(virtualDisplayMonitorName("twin", 5), 1440, 0, 1024, 768);
  VDHandle first = VDCreateVirtualDisplaySized("twin", 5, true, 1024, 768);
  EXPECT_EQ(first.statusCode, 3);
  VDHandle handle = created(ExtendedDesktop::createSized("twin", 5, 1024, 768, {-1024, 0}));
  ASSERT_NE(handle.displayID, 0u);
  std::vector<std::string> lines = test::listMonitors(display());
  int twins = 0;
  for (const std::string& line : lines) {
    auto at = line.find("twin #");
    if (at == std::string::npos) continue;
    ++twins;
    unsigned long serial = std::stoul(line.substr(at + 6));
    EXPECT_TRUE(serial == 5 || (serial >= 0x30000000 && serial <= 0x3FFFFFFF)) << line;
  }
  EXPECT_EQ(twins, 2);
  EXPECT_EQ(ExtendedDesktop::rect(handle.displayID), (ScreenRect{-1024, 0, 1024, 768}));
}

TEST_F(VirtualDisplayX11Test, CreationFailuresCarryTheirTexts) {
  auto message = [](const DisplayResult<VDHandle>& r) {
    auto* failure = std::get_if<DisplayFailure>(&r);
    return failure ? failure->message : std::string("no failure");
  };
  EXPECT_EQ(message(ExtendedDesktop::createSized("small", 1, 100, 768, {1440, 0})),
            "Could not create the virtual display (stage 2). Try again after this computer wakes.");
  // Places the framebuffer cannot hold: beyond X's coordinates, or beyond
  // what VideoRam holds (31024 x 20768 pixels). Created, then released again.
  for (DisplayOrigin far : {DisplayOrigin{40000, 0}, DisplayOrigin{-40000, 0}, DisplayOrigin{30000, 20000}}) {
    EXPECT_EQ(message(ExtendedDesktop::createSized("far", 1, 1024, 768, far)), "Could not arrange the displays.")
        << far.x << ", " << far.y;
    EXPECT_EQ(monitorLine(display(), "far"), "");
    EXPECT_EQ(test::framebufferText(display()), "1440 x 900");
  }
  x11::Connection::setDisplayName(":4999");
  EXPECT_EQ(message(ExtendedDesktop::createSized("none", 1, 1024, 768, {1440, 0})),
            "This desktop does not provide the required virtual display interface.");
}

TEST_F(VirtualDisplayX11Test, StaleDisplaysOfAnEarlierRunAreRemoved) {
  painter().setFramebuffer(3488, 900);
  painter().addMonitor("Mirava · old #1", 1440, 0, 1024, 768);
  painter().addMonitor("someone else", 2464, 0, 1024, 768);
  VDHandle live = VDCreateVirtualDisplaySized("live", 2, true, 640, 480);
  ASSERT_EQ(live.statusCode, 0);
  VDRemoveStaleDisplays();
  EXPECT_EQ(monitorLine(display(), "old #1"), "");
  EXPECT_NE(monitorLine(display(), "someone else"), "");
  EXPECT_NE(monitorLine(display(), "live #2"), "");
  live = VDHandle();
  // Nothing of ours left: the framebuffer holds just the other client's monitor.
  EXPECT_EQ(test::framebufferText(display()), "3488 x 900");
}

// A copy of the program in a process of its own that holds one display of
// 800 x 600 until it is closed or killed.
class DisplayHolder {
 public:
  // `wrapper` runs the holder (a sandbox); `extra` follows its own arguments.
  DisplayHolder(const std::string& display, const std::string& name, std::vector<std::string> wrapper = {},
                const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    wrapper.push_back(std::string(std::getenv("MIRAVA_BINARY_DIR")) + "/tests/support/screens/mirava_test_display_holder");
    wrapper.insert(wrapper.end(), {display, name});
    wrapper.insert(wrapper.end(), extra.begin(), extra.end());
    pid_ = test::spawn(wrapper, {}, fds[0]);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~DisplayHolder() { close(); }
  DisplayHolder(const DisplayHolder&) = delete;
  DisplayHolder& operator=(const DisplayHolder&) = delete;

  pid_t pid() const { return pid_; }
  // Race mode: makes its display now.
  void go() { [[maybe_unused]] auto sent = ::write(input_, "g", 1); }
  // Whether it has ended by itself (it could not make its display), reaped.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  // Ends it the way a crash does: nothing of its X state is cleaned up.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    close();
  }
  // Closing its input lets it release its display and exit.
  void close() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// Waits (10 s at most) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(VirtualDisplayX11Test, StaleRemovalKeepsTheDisplaysOfAnotherRunningCopy) {
  // One after the other: two clients that change the layout at once may undo
  // each other's change.
  DisplayHolder running(display(), "running");
  ASSERT_TRUE(eventually([&] { return monitorLine(display(), "running #1") != ""; }));
  DisplayHolder crashed(display(), "crashed");
  ASSERT_TRUE(eventually([&] { return monitorLine(display(), "crashed #1") != ""; }));
  const std::string crashedModes = "@" + std::to_string(crashed.pid()) + ":";
  const std::string runningModes = "@" + std::to_string(running.pid()) + ":";
  ASSERT_TRUE(anyLineHas(test::randrState(display()), crashedModes));
  crashed.kill();
  VDHandle mine = VDCreateVirtualDisplaySized("mine", 3, true, 640, 480);
  ASSERT_EQ(mine.statusCode, 0);

  // Marks that name no running process, or none at all, count as stale; one
  // of another boot may be another machine's copy and stays.
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  const DisplayOwner self = DisplayOwner::self();
  struct Marked {
    std::string name;
    std::optional<std::string> mark;
    bool kept;
  } marked[] = {
      {"Mirava · unmarked #1", std::nullopt, false},
      {"Mirava · garbled #1", "not a mark", false},
      {"Mirava · reused #1", DisplayOwner{1, self.startTime + 12345, self.bootID}.text(), false},
      {"Mirava · elsewhere #1", DisplayOwner{1, 1, "00000000-0000-4000-8000-000000000000"}.text(), true},
  };
  // Below the main display, where the framebuffer is made to reach.
  auto framebuffer = x11::MonitorLayout::framebuffer(*connection);
  ASSERT_TRUE(framebuffer);
  ASSERT_TRUE(painter().setFramebuffer(framebuffer->width, 1200));
  int x = 0;
  for (const Marked& m : marked) {
    if (m.mark) {
      ASSERT_NE(x11::MonitorLayout::setOwnerMark(*connection, m.name, *m.mark), 0u);
    }
    ASSERT_TRUE(painter().addMonitor(m.name, x, 900, 400, 300));
    x += 400;
  }

  VDRemoveStaleDisplays();
  EXPECT_NE(monitorLine(display(), "running #1"), "");
  EXPECT_NE(monitorLine(display(), "mine #3"), "");
  EXPECT_EQ(monitorLine(display(), "crashed #1"), "");
  for (const Marked& m : marked) EXPECT_EQ(monitorLine(display(), m.name) != "", m.kept) << m.name;
  // The crashed copy's mode and its output's CRTC went with its display; the
  // running copy's output still shows its own.
  const auto state = test::randrState(display());
  EXPECT_FALSE(anyLineHas(state, crashedModes));
  EXPECT_TRUE(std::any_of(state.begin(), state.end(), [&](const std::string& line) {
    return line.starts_with("crtc") && line.find(runningModes) != std::string::npos;
  }));

  // Once that copy ends by itself its display is gone as well.
  running.close();
  EXPECT_EQ(monitorLine(display(), "running #1"), "");
  EXPECT_FALSE(anyLineHas(test::randrState(display()), runningModes));
}

// Two copies make a display of one name at the same moment: one gets it, the
// other is refused, and the winner's display keeps the winner's mark, so that
// no sweep takes it for a leftover.
TEST_F(VirtualDisplayX11Test, TwoCopiesMakingOneNameAtOnceLeaveTheWinnerMarked) {
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<DisplayHolder>> copies;
    for (int i = 0; i < 2; ++i)
      copies.push_back(std::make_unique<DisplayHolder>(display(), "twin", std::vector<std::string>{},
                                                       std::vector<std::string>{"race"}));
    // Each connects, then waits for its byte: both bytes go at once.
    for (auto& copy : copies) copy->go();
    std::vector<DisplayHolder*> running;
    ASSERT_TRUE(eventually([&] {
      running.clear();
      for (auto& copy : copies)
        if (!copy->ended()) running.push_back(copy.get());
      return running.size() <= 1 && monitorLine(display(), "twin #1") != "";
    })) << "one of the two holds the display, the other gave up";
    ASSERT_EQ(running.size(), 1u);
    std::optional<x11::Monitor> twin;
    for (const auto& m : x11::MonitorLayout::monitors(*connection))
      if (m.name.find("twin #1") != std::string::npos) twin = m;
    ASSERT_TRUE(twin);
    auto mark = x11::MonitorLayout::ownerMark(*connection, twin->id);
    auto owner = mark ? DisplayOwner::parse(*mark) : std::nullopt;
    ASSERT_TRUE(owner) << "the winner's display lost its mark";
    EXPECT_EQ(owner->pid, running[0]->pid());
    VDRemoveStaleDisplays();
    EXPECT_NE(monitorLine(display(), "twin #1"), "") << "a sweep took the winner's live display";
    running[0]->close();
    ASSERT_TRUE(eventually([&] { return monitorLine(display(), "twin #1") == ""; }));
  }
}

// A copy in a PID namespace of its own (a sandbox with its own /proc) shares
// the X server: neither copy's pids mean anything to the other, so neither
// sweep may take the other's live display.
TEST_F(VirtualDisplayX11Test, ACopyInAnotherPidNamespaceKeepsItsDisplayAndLeavesOurs) {
  const std::vector<std::string> sandbox{"unshare", "--pid", "--fork", "--mount-proc"};
  {
    std::vector<std::string> probe = sandbox;
    probe.push_back("true");
    pid_t tried = test::spawn(probe, {});
    int status = 0;
    if (tried <= 0 || ::waitpid(tried, &status, 0) != tried || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "no PID namespace can be made here";
  }
  VDHandle mine = VDCreateVirtualDisplaySized("mine", 3, true, 640, 480);
  ASSERT_EQ(mine.statusCode, 0);
  DisplayHolder boxed(display(), "boxed", sandbox, {"sweep"});
  ASSERT_TRUE(eventually([&] { return monitorLine(display(), "boxed #1") != ""; }));
  EXPECT_NE(monitorLine(display(), "mine #3"), "") << "the sandboxed copy's sweep took our display";

  VDRemoveStaleDisplays();
  EXPECT_NE(monitorLine(display(), "boxed #1"), "") << "our sweep took the sandboxed copy's display";
  // Its mode too: inside its namespace it is process 1.
  EXPECT_TRUE(anyLineHas(test::randrState(display()), "@1:")) << "our sweep took the sandboxed copy's mode";
  boxed.close();
  EXPECT_EQ(monitorLine(display(), "boxed #1"), "");
}

TEST_F(VirtualDisplayX11Test, ScreenLookupFollowsItsSchedule) {
  ManualQueue queue;
  std::vector<DisplayResult<CapturableDisplay>> results;
  auto record = [&](DisplayResult<CapturableDisplay> r) { results.push_back(std::move(r)); };

  std::uint32_t main = ExtendedDesktop::mainDisplayID();
  ExtendedDesktop::screen(main, record, queue);
  queue.runPending();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<CapturableDisplay>(results[0]), (CapturableDisplay{main, 1440, 900}));

  // Never there: twelve looks 0.2 s apart, the error one pause after the last.
  results.clear();
  ExtendedDesktop::screen(987654, record, queue);
  queue.runPending();
  queue.advance(2.39);
  EXPECT_TRUE(results.empty());
  queue.advance(0.02);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<DisplayFailure>(results[0]).message, "The selected display is unavailable.");
  queue.advance(5);
  EXPECT_EQ(results.size(), 1u);

  // There at the third look, 0.4 s after the call. The id to wait for is
  // known once the display exists, so it is made and removed first: its name
  // atom, and so its id, stays the same.
  std::uint32_t id;
  {
    VDHandle probe = VDCreateVirtualDisplaySized("late", 1, true, 800, 600);
    ASSERT_EQ(probe.statusCode, 0);
    id = probe.displayID;
  }
  results.clear();
  ManualQueue later;
  ExtendedDesktop::screen(id, record, later);
  later.runPending();
  later.advance(0.2);
  VDHandle late = VDCreateVirtualDisplaySized("late", 1, true, 800, 600);
  ASSERT_EQ(late.displayID, id);
  EXPECT_TRUE(results.empty());
  later.advance(0.2);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<CapturableDisplay>(results[0]), (CapturableDisplay{id, 800, 600}));

  // A cancelled lookup never completes.
  results.clear();
  auto token = ExtendedDesktop::screen(987654, record, later);
  later.runPending();
  token->cancel();
  later.advance(3);
  EXPECT_TRUE(results.empty());
}

// Waits (really) until the queue has work or the time is up.
bool waitForWork(ManualQueue& queue, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (queue.pendingCount() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return queue.pendingCount() > 0;
}

TEST_F(VirtualDisplayX11Test, DisplayChangesAreReported) {
  ManualQueue queue;
  DisplayChangeMonitor monitor(queue);
  int changes = 0;
  monitor.onChange = [&] { ++changes; };
  ASSERT_TRUE(monitor.start());

  // A monitor added by another client: only a ConfigureNotify on the root.
  painter().addMonitor("other client", 0, 0, 400, 300);
  ASSERT_TRUE(waitForWork(queue, 5));
  queue.runPending();
  EXPECT_EQ(changes, 1);

  // A framebuffer resize: RRScreenChangeNotify.
  painter().setFramebuffer(1600, 1000);
  ASSERT_TRUE(waitForWork(queue, 5));
  queue.runPending();
  EXPECT_GE(changes, 2);

  // The tick's comparison sees nothing new now, and a change made while it
  // was not looking once.
  int before = changes;
  EXPECT_FALSE(monitor.poll());
  monitor.stop();
  painter().deleteMonitor("other client");
  EXPECT_FALSE(monitor.poll()) << "nothing is reported after stop()";
  queue.runPending();
  EXPECT_EQ(changes, before);
}

TEST_F(VirtualDisplayX11Test, ThePollOnTheTickFindsAChange) {
  ManualQueue queue;
  DisplayChangeMonitor monitor(queue);
  int changes = 0;
  monitor.onChange = [&] { ++changes; };
  ASSERT_TRUE(monitor.start());
  EXPECT_FALSE(monitor.poll());
  VDHandle handle = VDCreateVirtualDisplaySized("tick", 1, true, 640, 480);
  ASSERT_EQ(handle.statusCode, 0);
  // The event thread or the poll reports it (the thread may also see the grown
  // framebuffer before the monitor: two changes).
  EXPECT_TRUE(waitForWork(queue, 5) || monitor.poll());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.runPending();
  EXPECT_GE(changes, 1);
  EXPECT_LE(changes, 2);
  EXPECT_FALSE(monitor.poll());
}

// Whether thread `tid` of this process waits in poll(2), as Xlib does for a reply.
bool waitsInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (in >> number) && (number == SYS_poll || number == SYS_ppoll);
}

// A reading waiting for a stopped X server holds the watcher's own lock;
// stop() returns all the same, before the server goes on.
TEST_F(VirtualDisplayX11Test, StoppingTheWatcherWaitsForNoReadingOfAStoppedServer) {
  ManualQueue queue;
  DisplayChangeMonitor monitor(queue);
  monitor.onChange = [] {};
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(x11::Connection::shared());
  ASSERT_EQ(kill(server().pid(), SIGSTOP), 0);
  std::atomic<pid_t> reader{0};
  std::thread reading([&] {
    reader = static_cast<pid_t>(::syscall(SYS_gettid));
    monitor.poll();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(reader.load() && waitsInPoll(reader.load())) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
  std::thread stopping([&] {
    monitor.stop();
    std::lock_guard<std::mutex> guard(lock);
    stopped = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return stopped; });
    EXPECT_TRUE(stopped) << "stop() waited for the stopped server";
  }
  kill(server().pid(), SIGCONT);
  stopping.join();
  reading.join();
}

// Two iPads come and go while another client keeps changing the layout, so
// that the change watcher reads the layout (and follows our outputs) just as
// a display is made, and while connections of the program open (as each
// capture stream's does): the program's grab of the server, the watcher's
// reading and Xlib's opening of a connection must never wait for each other.
// A freeze is told by the work not ending in a minute, far beyond what any
// load makes of twenty displays.
TEST_F(VirtualDisplayX11Test, DisplaysMadeWhileAnotherClientChangesTheLayoutNeverFreezeTheServer) {
  ManualQueue queue;
  DisplayChangeMonitor monitor(queue);
  monitor.onChange = [] {};
  ASSERT_TRUE(monitor.start());
  const std::uint64_t forcedBefore = x11::ServerGrab::forcedReleases();

  std::atomic<bool> stop{false};
  std::thread churn([&, name = display()] {
    auto other = test::XPainter::connect(name);
    if (!other) return;
    while (!stop.load()) {
      other->addMonitor("another client", 0, 0, 400, 300);
      other->deleteMonitor("another client");
    }
  });
  std::thread opener([&] {
    while (!stop.load()) x11::Connection::open();
  });

  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::vector<std::int64_t> statuses;
  std::thread iPads([&] {
    VDHandle first = VDCreateVirtualDisplaySized("first iPad", 1, true, 640, 480);
    std::vector<std::int64_t> seen{first.statusCode};
    for (std::uint32_t serial = 2; serial < 22; ++serial) {
      VDHandle second = VDCreateVirtualDisplaySized("second iPad", serial, true, 800, 600);
      seen.push_back(second.statusCode);
    }
    std::lock_guard<std::mutex> guard(lock);
    statuses = std::move(seen);
    done = true;
    ended.notify_all();
  });

  bool finished = false;
  {
    std::unique_lock<std::mutex> guard(lock);
    finished = ended.wait_for(guard, std::chrono::seconds(60), [&] { return done; });
  }
  stop = true;
  if (!finished) {
    // A frozen server lets no thread go: ending it does, and ends this test
    // program with it (the test's own connections exit when the server goes).
    ADD_FAILURE() << "the X server was held while the program waited for itself";
    std::fflush(stdout);
    kill(server().pid(), SIGKILL);
  }
  iPads.join();
  churn.join();
  opener.join();
  monitor.stop();
  ASSERT_TRUE(finished);
  EXPECT_THAT(statuses, ::testing::Each(0));
  EXPECT_EQ(x11::ServerGrab::forcedReleases(), forcedBefore) << "a grab was held until it had to be let go";
}

// A layout change that cannot finish (here: a grab held and never let go)
// does not hold the desktop: the server is let go within a few seconds, the
// trace says so, and the next display is made on a fresh connection.
TEST_F(VirtualDisplayX11Test, AGrabHeldTooLongLetsTheServerGoAndSaysSo) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  bool ready = false, grabbed = false, answered = false, release = false;
  setTraceSink([&](std::string_view line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(line);
  });
  const std::uint64_t forcedBefore = x11::ServerGrab::forcedReleases();
  auto connection = x11::Connection::shared();
  ASSERT_TRUE(connection);
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> use(connection->lock());
    const x11::ChangeHold steps = x11::MonitorLayout::holdChanges("a test's change");
    x11::ServerGrab grab(connection, steps);
    // The grab is only sent: a round trip of its own makes sure the server
    // took it before the other client asks (under load that one may be first).
    if (grab.held()) XSync(connection->display(), False);
    std::unique_lock<std::mutex> guard(lock);
    grabbed = grab.held();
    ready = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return ready; });
    EXPECT_TRUE(grabbed);
  }
  const auto grabbedAt = std::chrono::steady_clock::now();
  std::thread other([&] {
    painter().sync();  // answered only once the server is let go
    std::lock_guard<std::mutex> guard(lock);
    answered = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(60), [&] { return answered; });
    EXPECT_TRUE(answered) << "the server stayed held";
    // Let go at the grab's limit of a few seconds: a bound only a much
    // longer limit (or a hang) crosses.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - grabbedAt).count(), 20.0)
        << "the server was held far beyond the grab's limit";
    release = true;
    changed.notify_all();
  }
  holder.join();
  other.join();
  setTraceSink(nullptr);
  EXPECT_EQ(x11::ServerGrab::forcedReleases(), forcedBefore + 1);
  EXPECT_THAT(lines, Contains(HasSubstr("held the X server")));
  EXPECT_FALSE(connection->alive());
  VDHandle after = VDCreateVirtualDisplaySized("after", 1, true, 640, 480);
  EXPECT_EQ(after.statusCode, 0);
}

TEST_F(VirtualDisplayX11Test, ScreenCaptureIsAllowedOnXorg) {
  EXPECT_TRUE(ExtendedDesktop::preflightScreenCaptureAccess());
  EXPECT_TRUE(ExtendedDesktop::isActive(ExtendedDesktop::mainDisplayID()));
  EXPECT_FALSE(ExtendedDesktop::isActive(424242));
  EXPECT_EQ(ExtendedDesktop::rect(424242), ScreenRect{});
}

class XvfbX11Test : public test::XServerFixture {
 protected:
  XServer::Kind serverKind() const override { return XServer::Kind::xvfb; }
};

TEST_F(XvfbX11Test, VirtualDisplaysAreUnavailableAndEveryIPadMirrors) {
  EXPECT_FALSE(VDVirtualDisplayAvailable());
  EXPECT_EQ(VDCreateVirtualDisplaySized("iPad", 1, true, 1024, 768).statusCode, 1);
  auto savedProbe = DisplayCapability::probe;
  DisplayCapability::probe = VDVirtualDisplayAvailable;
  EXPECT_EQ(DisplayFallbackPolicy::decide(DisplayCapability::available()), DisplayMode::mirrorFallback);
  DisplayCapability::probe = savedProbe;
  // Mirroring still has the main display to capture.
  EXPECT_TRUE(ExtendedDesktop::preflightScreenCaptureAccess());
  EXPECT_EQ(ExtendedDesktop::activeDisplayRects({}), (std::vector<ScreenRect>{kMain}));
  EXPECT_EQ(test::listMonitors(display()).size(), 1u);
}

}  // namespace
}  // namespace mirava
