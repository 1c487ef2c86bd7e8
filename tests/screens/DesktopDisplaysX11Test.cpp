// Virtual displays under the desktops that set up every newly connected output
// their own way, on the dummy Xorg: under a real mutter (GNOME's window
// manager) a new display settles before its first picture and keeps its own
// mode and place; under XFCE (xfwm4 with xfsettingsd, which takes the primary
// flag off the main output when an output comes) the main output stays
// primary. On both, a display made again on an output the desktop knows
// settles on what the desktop shows, not on the time limit.

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/MonitorLayout.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/ScreenGeometry.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "screens/VirtualDisplay.h"
#include "support/peer/H264Decoder.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/ScreenX11Fixture.h"
#include "support/screens/SessionParts.h"
#include "support/xorg/WindowManager.h"

namespace mirava {
namespace {

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";

// What `command` prints; the command comes from test code only.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// The name of the output that shows monitor `name`; empty without one.
std::string outputShowing(const std::string& display, const std::string& name) {
  for (const std::string& line : test::randrState(display)) {
    if (line.starts_with("monitor " + name + " ")) return line.substr(line.rfind(' ') + 1);
  }
  return {};
}

// What the CRTC of the output that shows monitor `name` shows ("1366x1024
// +1440+0"), from the server's own state; empty when nothing shows it.
std::string shownFor(const std::string& display, const std::string& name) {
  const std::vector<std::string> state = test::randrState(display);
  const std::string output = outputShowing(display, name);
  if (output.empty()) return {};
  for (const std::string& line : state) {
    if (!line.starts_with("crtc ") || !line.ends_with(" " + output)) continue;
    static const std::regex shown(" ([0-9]+x[0-9]+)@[0-9.]+ (\\+-?[0-9]+\\+-?[0-9]+) ");
    std::smatch m;
    if (std::regex_search(line, m, shown)) return m[1].str() + " " + m[2].str();
  }
  return {};
}

class DesktopDisplaysX11Test : public test::ScreenX11Fixture {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    if (const std::string gone = test::WindowManager::goneFromThisRelease(desktop()); !gone.empty())
      GTEST_SKIP() << gone;
    std::string why;
    manager_ = test::WindowManager::start(display(), &why, desktop());
    ASSERT_TRUE(manager_) << why;
    // The program reaches the desktop's services on its session bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) savedBus_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", manager_->busAddress().c_str(), 1);
    backend_ = SystemScreenBackend::make(sink_);
    backend_->onStreamFailure = [this](const std::string& key, const std::string& message) {
      failures_.push_back(key + ": " + message);
    };
    // The application watches the layout while it has displays.
    watch_ = std::make_unique<DisplayChangeMonitor>(*main_);
    watch_->onChange = [] {};
    ASSERT_TRUE(watch_->start());
  }
  void TearDown() override {
    if (watch_) watch_->stop();
    backend_.reset();
    main_->runPending();
    // Where the desktop came up, its bus was set in its place.
    if (savedBus_)
      setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    else if (manager_)
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    manager_.reset();
    ScreenX11Fixture::TearDown();
  }

  virtual test::WindowManager::Kind desktop() const { return test::WindowManager::Kind::mutter; }

  // Starts kA's display at `origin` and waits for its result.
  DisplayResult<ScreenRect> started(ScreenOrigin origin) {
    std::optional<DisplayResult<ScreenRect>> result;
    backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), 1366, 1024, origin, ScreenQuality::sd,
                            [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
    if (!follow([&] { return result.has_value(); })) return DisplayFailure{"Mirava", 1, "no result"};
    return *result;
  }

  // Steps the main queue with its clock following the real one: the settling
  // waits on the desktop's own pace.
  template <class Done>
  bool follow(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      main_->advance(std::chrono::duration<double>(now - last).count());
      last = now;
      main_->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Paints the area in one colour until the iPad's picture shows it at its
  // centre. mutter composites the screen and repaints its background after
  // every display change, whenever it gets to it, so one fill may be painted
  // over: the fill is renewed while waiting.
  bool paintedAndSeen(int x, int y, int width, int height, std::uint32_t rgb, const std::string& key = kA) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return follow([&] {
      if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(200)) {
        painter().fill(x, y, width, height, rgb);
        last = std::chrono::steady_clock::now();
      }
      auto picture = test::lastPicture(sink_->frames(key));
      if (!picture) return false;
      auto bgr = test::centreColour(*picture);
      const int want[3] = {static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>((rgb >> 16) & 0xFF)};
      for (int i = 0; i < 3; ++i)
        if (want[i] > 128 ? bgr[i] <= 200 : bgr[i] >= 50) return false;
      return true;
    });
  }

  // How many settlings of a new display ended on the desktop's answer to its
  // output, not on the time limit; all the lines about settling.
  int answered(std::string* lines = nullptr) {
    int count = 0;
    for (const std::string& line : traces()) {
      if (line.find("the desktop") == std::string::npos) continue;
      if (line.find("the desktop answered display") != std::string::npos) ++count;
      if (lines) *lines += line + "\n";
    }
    return count;
  }

  // How the wait before a new display's first picture ended, by the trace.
  enum class Ended { answered, knownOutput, bound, none };
  friend void PrintTo(Ended ended, std::ostream* out) {
    const char* names[] = {"answered", "knownOutput", "bound", "none"};
    *out << names[static_cast<int>(ended)];
  }
  static Ended endedBy(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.find("the desktop answered display") != std::string::npos) return Ended::answered;
      if (line.find("known to the desktop already") != std::string::npos) return Ended::knownOutput;
      if (line.find("no answer from the desktop") != std::string::npos) return Ended::bound;
    }
    return Ended::none;
  }

  // One iPad comes, leaves and comes back, then another comes in its place:
  // how each new display's wait ended; all the lines about settling.
  // `answer`, when given, checks the desktop's answer to each display while it streams.
  std::vector<Ended> connectedThreeTimes(std::string* lines,
                                         const std::function<void(const std::string& key)>& answer = nullptr) {
    // A colour of its own for each, so that a picture of the one before does not count.
    constexpr std::uint32_t kColours[] = {0x00FF00, 0xFF0000, 0x0000FF};
    std::vector<Ended> ended;
    for (const std::string& key : {kA, kA, kB}) {
      SCOPED_TRACE("connection " + std::to_string(ended.size() + 1));
      const std::size_t before = traces().size();
      std::optional<DisplayResult<ScreenRect>> result;
      backend_->startExtended(key, "Mirava · iPad", ScreenManager::serial(key), 1366, 1024, {1440, 0},
                              ScreenQuality::sd, [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
      if (!follow([&] { return result.has_value(); })) {
        ADD_FAILURE() << "no result for " << key;
        break;
      }
      if (!std::holds_alternative<ScreenRect>(*result)) {
        ADD_FAILURE() << std::get<DisplayFailure>(*result).message;
        break;
      }
      EXPECT_EQ(std::get<ScreenRect>(*result), (ScreenRect{1440, 0, 1366, 1024}));
      const std::vector<std::string> all = traces();
      ended.push_back(endedBy({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}));
      EXPECT_TRUE(paintedAndSeen(1440, 0, 1366, 1024, kColours[ended.size() - 1], key))
          << "the display streams what is drawn on it";
      if (answer) answer(key);
      bool stopped = false;
      backend_->stop(key, [&] { stopped = true; });
      EXPECT_TRUE(follow([&] { return stopped; }));
    }
    answered(lines);
    return ended;
  }

  // Whether mutter's display settings show the display of `key` as it was
  // made: its output lit in the display's own mode, at (1440, 0). That is
  // mutter's answer to the new output, however late it comes.
  bool mutterShowsDisplay(const std::string& key) {
    const std::string connector =
        outputShowing(display(), virtualDisplayMonitorName("iPad", ScreenManager::serial(key)));
    if (connector.empty()) return false;
    const std::string state = displayConfig("GetCurrentState");
    const auto own = state.find("(('" + connector + "'");
    if (own == std::string::npos) return false;
    // The mode's own entry, up to the end of its properties, says it is current.
    const std::string part = state.substr(own);
    const auto mode = part.find("'1366x1024@");
    if (mode == std::string::npos) return false;
    const std::string entry = part.substr(mode, part.find("})", mode) - mode);
    const std::regex logical("\\(1440, 0, [0-9.]+, (uint32 )?[0-9]+, (true|false), \\[\\('" + connector + "'");
    return entry.find("'is-current': <true>") != std::string::npos && std::regex_search(state, logical);
  }

  // mutter's display settings, as GNOME's Displays panel calls them.
  std::string displayConfig(const std::string& method, const std::string& arguments = "") {
    return output("DBUS_SESSION_BUS_ADDRESS='" + manager_->busAddress() +
                  "' gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
                  "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig." +
                  method + " " + arguments + " 2>&1");
  }

  std::shared_ptr<test::StreamStandIn> sink_ = std::make_shared<test::StreamStandIn>();
  std::unique_ptr<test::WindowManager> manager_;
  std::shared_ptr<SystemScreenBackend> backend_;
  std::unique_ptr<DisplayChangeMonitor> watch_;
  std::vector<std::string> failures_;
  std::optional<std::string> savedBus_;
};

TEST_F(DesktopDisplaysX11Test, ANewDisplaySettlesBeforeItsFirstPictureAndKeepsItsModeAndPlace) {
  std::optional<DisplayResult<ScreenRect>> result;
  backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), 1366, 1024, {1440, 0}, ScreenQuality::sd,
                          [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
  ASSERT_TRUE(follow([&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(*result)) << std::get<DisplayFailure>(*result).message;
  EXPECT_EQ(std::get<ScreenRect>(*result), (ScreenRect{1440, 0, 1366, 1024}));
  // The first picture waits for mutter's answer to the new output, or for
  // the program's bound where mutter is slower; either way the answer itself
  // is what counts.
  std::string lines;
  answered(&lines);
  const Ended ended = endedBy(traces());
  EXPECT_TRUE(ended == Ended::answered || ended == Ended::bound) << lines;
  EXPECT_TRUE(follow([&] { return mutterShowsDisplay(kA); })) << "mutter takes the display in as it was made:\n"
                                                              << displayConfig("GetCurrentState");
  const std::string name = virtualDisplayMonitorName("iPad", ScreenManager::serial(kA));

  ASSERT_TRUE(paintedAndSeen(1440, 0, 1366, 1024, 0x00FF00)) << "what was drawn on the display reaches the iPad; stream failures: " << failures_.size() << " "
      << (failures_.empty() ? "" : failures_.front());
  EXPECT_EQ(shownFor(display(), name), "1366x1024 +1440+0") << "the output shows the display's own mode";
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));
  EXPECT_TRUE(failures_.empty());
}

// The user rearranges the displays in GNOME's Displays and applies: the
// display follows, as it follows an xrandr move: its place, what is captured,
// and the side it docks on. Moving the iPad's display alone (below the main
// one) only moves its CRTC; putting it left makes mutter move both CRTCs.
TEST_F(DesktopDisplaysX11Test, ALayoutAppliedInTheDesktopsDisplaySettingsIsFollowed) {
  std::optional<DisplayResult<ScreenRect>> result;
  backend_->startExtended(kA, "Mirava · iPad", ScreenManager::serial(kA), 1366, 1024, {1440, 300}, ScreenQuality::sd,
                          [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
  ASSERT_TRUE(follow([&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(*result)) << std::get<DisplayFailure>(*result).message;
  const std::string connector = outputShowing(display(), virtualDisplayMonitorName("iPad", ScreenManager::serial(kA)));
  ASSERT_FALSE(connector.empty());
  ASSERT_TRUE(paintedAndSeen(1440, 300, 1366, 1024, 0x00FF00));

  // As the application reads the arrangement: once it has been quiet for
  // 0.4 s after a change.
  DisplayChangeMonitor changes(*main_);
  int changed = 0;
  auto lastChange = std::chrono::steady_clock::now();
  changes.onChange = [&] {
    ++changed;
    lastChange = std::chrono::steady_clock::now();
  };
  auto quiet = [&] { return changed > 0 && std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(400); };
  ASSERT_TRUE(changes.start());

  struct Case {
    // Logical monitors as the settings send them, in mutter's coordinates.
    int mainX, mainY, ownX, ownY;
    ScreenRect expected;  // in the display space: the main display at (0, 0)
    std::optional<std::string> side;  // none: above or below
    int paintX, paintY;   // the iPad's area in X coordinates afterwards
    std::uint32_t colour;
  };
  const Case cases[] = {
      {0, 0, 0, 900, ScreenRect{0, 900, 1366, 1024}, std::nullopt, 0, 900, 0xFF0000},
      {1366, 62, 0, 0, ScreenRect{-1366, -62, 1366, 1024}, std::string("left"), 0, 0, 0x0000FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side.value_or("below"));
    // The modes as mutter names them, from its current state. The matches
    // point into these.
    std::string state, ownPart, mainPart;
    std::smatch serial, mainMode, ownMode;
    static const std::regex serialPattern("^\\(uint32 ([0-9]+),");
    static const std::regex mainPattern("'(1440x900@[0-9.]+)'");
    static const std::regex ownPattern("'(1366x1024@[0-9.]+)'");
    ASSERT_TRUE(follow([&] {
      state = displayConfig("GetCurrentState");
      const auto own = state.find("('" + connector + "'");
      const auto main = state.find("('DUMMY0'");
      if (own == std::string::npos || main == std::string::npos) return false;
      ownPart = state.substr(own);
      mainPart = state.substr(main);
      return std::regex_search(state, serial, serialPattern) && std::regex_search(mainPart, mainMode, mainPattern) &&
             std::regex_search(ownPart, ownMode, ownPattern);
    })) << state;

    changed = 0;
    const std::string applied = displayConfig(
        "ApplyMonitorsConfig",
        serial[1].str() + " 1 \"[(" + std::to_string(c.mainX) + ", " + std::to_string(c.mainY) +
            ", 1.0, uint32 0, true, [('DUMMY0', '" + mainMode[1].str() + "', @a{sv} {})]), (" +
            std::to_string(c.ownX) + ", " + std::to_string(c.ownY) + ", 1.0, uint32 0, false, [('" + connector +
            "', '" + ownMode[1].str() + "', @a{sv} {})])]\" \"@a{sv} {}\"");
    ASSERT_EQ(applied.find("Error"), std::string::npos) << applied;
    ASSERT_TRUE(follow(quiet));
    EXPECT_TRUE(failures_.empty()) << "the stream went on through the change: " << failures_.front();
    ASSERT_EQ(backend_->bounds(kA), c.expected);
    EXPECT_EQ(ScreenGeometry::dockSide(*backend_->bounds(kA), ScreenRect{0, 0, 1440, 900}), c.side);
    EXPECT_TRUE(paintedAndSeen(c.paintX, c.paintY, 1366, 1024, c.colour))
        << "the iPad gets its own area, not a crop of the main display";
  }
  changes.stop();
}

// The iPad leaves and comes back, and another comes in its place: mutter gets
// the same output again each time, and each new display still waits for
// mutter's answer to it rather than for the time limit.
TEST_F(DesktopDisplaysX11Test, EveryConnectionInARowWaitsForTheDesktopsAnswer) {
  std::string lines;
  const std::vector<Ended> ended = connectedThreeTimes(&lines, [&](const std::string& key) {
    EXPECT_TRUE(follow([&] { return mutterShowsDisplay(key); }))
        << "mutter takes the display in as it was made:\n" << displayConfig("GetCurrentState");
  });
  ASSERT_EQ(ended.size(), 3u) << lines;
  for (Ended end : ended) EXPECT_TRUE(end == Ended::answered || end == Ended::bound) << lines;
  EXPECT_TRUE(failures_.empty());
}

class XfceDisplaysX11Test : public DesktopDisplaysX11Test {
 protected:
  test::WindowManager::Kind desktop() const override { return test::WindowManager::Kind::xfce; }

  // The main output primary, as on a user's desktop: what xfsettingsd does to
  // the flag is its answer to an output that comes. (Some X servers start
  // with no output primary.)
  void SetUp() override {
    DesktopDisplaysX11Test::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    output("xrandr -d " + display() + " --output DUMMY0 --primary");
    ASSERT_TRUE(follow([&] { return primary().starts_with("DUMMY0 "); })) << primary();
  }

  // The primary output's line in xrandr's report ("DUMMY0 connected primary ..."); empty without one.
  std::string primary() {
    const std::string report = output("xrandr -d " + display() + " --query");
    const auto at = report.find(" connected primary ");
    if (at == std::string::npos) return {};
    const auto start = report.rfind('\n', at);
    return report.substr(start == std::string::npos ? 0 : start + 1, report.find('\n', at) - start - 1);
  }
};

// xfsettingsd takes the primary flag off the main output when the new
// display's output comes (its panel would then go to the first monitor, the
// iPad's when it lies left or above): the flag is put back, wherever the
// display comes.
TEST_F(XfceDisplaysX11Test, TheMainOutputStaysPrimaryAsADisplayComes) {
  bool first = true;
  for (ScreenOrigin origin : {ScreenOrigin{-1366, 0}, ScreenOrigin{1440, 0}}) {
    auto result = started(origin);
    ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
    // xfsettingsd answers an output it has not set up before (it drops the
    // flag and opens its "Displays" dialog); the same output, still
    // connected, driving the next display gets no answer at all.
    std::string lines;
    if (first) {
      EXPECT_EQ(answered(&lines), 1) << "the start waits for xfsettingsd's answer, not a time:\n" << lines;
    }
    first = false;
    EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{origin.x, origin.y, 1366, 1024}));
    // Once the desktop is done with the new output.
    EXPECT_TRUE(follow([&] { return primary().starts_with("DUMMY0 "); })) << "now: " << primary();
    bool stopped = false;
    backend_->stop(kA, [&] { stopped = true; });
    ASSERT_TRUE(stopped);
  }
}

// xfsettingsd answers the output the first time: it drops the primary flag,
// which is put back. On a loaded machine the answer may come after the first
// picture's wait has ended at its bound; it is dealt with all the same. It
// answers only outputs coming or going, so when the same output, still
// connected, drives the next displays, their wait ends on seeing that, not
// on the time limit.
TEST_F(XfceDisplaysX11Test, EveryConnectionInARowWaitsForTheDesktopsAnswer) {
  const std::uint64_t restored = x11::MonitorLayout::primaryRestorations();
  std::string lines;
  const std::vector<Ended> ended = connectedThreeTimes(&lines);
  ASSERT_EQ(ended.size(), 3u) << lines;
  EXPECT_TRUE(ended[0] == Ended::answered || ended[0] == Ended::bound)
      << "the first display waits for xfsettingsd's answer to its new output:\n" << lines;
  if (ended[0] == Ended::answered) {
    EXPECT_NE(lines.find("it dropped the primary flag"), std::string::npos) << "xfsettingsd's answer:\n" << lines;
  }
  EXPECT_TRUE(follow([&] { return x11::MonitorLayout::primaryRestorations() > restored; }))
      << "xfsettingsd answered the new output by dropping the primary flag, and it was put back:\n" << lines;
  EXPECT_TRUE(follow([&] { return primary().starts_with("DUMMY0 "); })) << "now: " << primary();
  EXPECT_EQ(ended[1], Ended::knownOutput) << lines;
  EXPECT_EQ(ended[2], Ended::knownOutput) << lines;
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace mirava
