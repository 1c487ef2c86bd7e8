// The window on a real X server and a real accessibility bus, heard by a
// screen reader's client library (pyatspi): a connection request, the page
// it brings and the answer's result arrive as notices, and the focus goes
// where the user can act. The program's environment (X display, private
// session bus, the bus launcher) is set up before Qt starts.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "ConnectionViewHarness.h"
#include "WindowScenes.h"
#include "window/Announcer.h"
#include "window/ConnectionButton.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/xorg/XServer.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;
using Page = ConnectionView::Page;
using Action = ConnectionView::Action;

// Xvfb, a session bus with the accessibility bus launcher on it, and a
// listener; in place before the first test makes the QApplication.
class AccessibilityDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    server_ = XServer::start(XServer::Kind::xvfb, &why);
    if (!server_) {
      problem = "no X server: " + why;
      return;
    }
    bus_ = startSessionBus(dir_, "<allow receive_sender=\"*\"/>", busAddress_);
    if (bus_ < 0 || busAddress_.empty()) {
      problem = "no session bus";
      return;
    }
    const std::vector<std::string> env = {"DISPLAY=" + server_->displayName(),
                                          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
    launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env);
    heardPath = dir_.file("heard.txt");
    std::ofstream(heardPath).flush();
    const std::string script = std::string(std::getenv("MIRAVA_SOURCE_DIR")) + "/tests/window/AccessibilityListener.py";
    // The Debian interpreter, which has the distribution's pyatspi.
    listener_ = spawn({"/usr/bin/python3", script, heardPath}, env);
    if (launcher_ < 0 || listener_ < 0) {
      problem = "the bus launcher or the listener did not start";
      return;
    }
    ::setenv("DISPLAY", server_->displayName().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_ACCESSIBILITY", "1", 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }
  void TearDown() override {
    stop(listener_);
    stop(launcher_);
    stop(bus_);
    server_.reset();
  }

  static inline std::string problem;
  static inline std::string heardPath;

 private:
  TempDir dir_;
  std::unique_ptr<XServer> server_;
  std::string busAddress_;
  pid_t bus_ = -1;
  pid_t launcher_ = -1;
  pid_t listener_ = -1;
};

const auto* desktop = ::testing::AddGlobalTestEnvironment(new AccessibilityDesktop);

std::vector<std::string> heardLines() {
  std::ifstream in(AccessibilityDesktop::heardPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the window's event loop (the bus asks it for names and roles) until
// the listener has heard a line with the text, or a generous minute passes.
bool hear(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : heardLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string everythingHeard() {
  std::string all;
  for (const std::string& line : heardLines()) all += line + "\n";
  return all;
}

// Runs the event loop until the condition holds or a generous minute passes.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// With a screen reader listening, Qt first offers each key to it over the bus
// and handles the key only once the bus answers, so every press is waited on.
bool tabTo(ConnectionViewHarness& harness, const std::string& name) {
  for (int i = 0; i < 40 && harness.focusedName() != name; ++i) {
    QWidget* before = ConnectionViewHarness::focused();
    harness.key(Qt::Key_Tab);
    if (!waitUntil([&] { return ConnectionViewHarness::focused() != before; })) return false;
  }
  return harness.focusedName() == name;
}

// Each test's window, active, once the desktop and the listener are up.
class AccessibilityBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AccessibilityDesktop::problem, "");
    ASSERT_TRUE(hear("ready")) << "the listener never came up";
    window_ = std::make_unique<ConnectionViewHarness>();
    ASSERT_TRUE(window_->activate());
  }
  void TearDown() override { window_.reset(); }
  ConnectionViewHarness& harness() { return *window_; }

 private:
  std::unique_ptr<ConnectionViewHarness> window_;  // made only where a desktop came up
};

TEST_F(AccessibilityBus, RequestPageAndAnswerReachTheScreenReader) {
  State state;
  state.permissionGranted = true;
  state.running = true;
  state.devices = {annasIPad()};
  harness().update(state);
  harness().view().navigate(Page::connected);
  ASSERT_TRUE(tabTo(harness(), "Add iPad"));
  ASSERT_TRUE(hear("object:state-changed:focused\t1\tROLE_PUSH_BUTTON\tAdd iPad")) << everythingHeard();

  State asking = state;
  asking.connectionRequest = ConnectionView::ConnectionRequest{"r1", "Ben's iPad", ConnectionMode::lan, "", "", false};
  asking.pendingRequestCount = 1;
  harness().update(asking);
  EXPECT_TRUE(hear("object:state-changed:showing\t1\tROLE_NOTIFICATION\tConnection request from Ben's iPad. Connect your iPad."))
      << everythingHeard();
  EXPECT_TRUE(hear("object:state-changed:focused\t1\tROLE_PUSH_BUTTON\tAllow connection")) << everythingHeard();

  ASSERT_TRUE(tabTo(harness(), "Allow connection"));
  harness().key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return harness().actions.size() == 1; }));
  State answered = state;
  answered.devices.push_back({});
  harness().update(answered);
  EXPECT_TRUE(hear("ROLE_NOTIFICATION\tAllowed Ben's iPad to connect.")) << everythingHeard();
}

// A pop-up is heard with its value: the chosen item, as the screen shows it.
TEST_F(AccessibilityBus, PopUpsAreHeardWithTheirValue) {
  State state;
  state.permissionGranted = true;
  harness().update(state);
  harness().view().showSettings();
  ConnectionViewHarness::settle();
  ASSERT_TRUE(tabTo(harness(), "Default connection"));
  EXPECT_TRUE(hear("object:state-changed:focused\t1\tROLE_COMBO_BOX\tDefault connection\tAutomatic (default)"))
      << everythingHeard();
}

// What was heard from the line at `from` up to the mark: the mark, a notice
// given after everything else, is heard after every event sent before it.
std::vector<std::string> heardUntilMark(std::size_t from, const std::string& mark, QWidget* host) {
  // What the window queued to tell (a tile's focus follows its canvas's) goes out before the mark.
  ConnectionViewHarness::settle();
  Announcer marker(host);
  marker.announce(mark);
  if (!hear("ROLE_NOTIFICATION\t" + mark)) return {"the mark was never heard"};
  std::vector<std::string> lines = heardLines();
  std::vector<std::string> between;
  for (std::size_t i = from; i < lines.size() && lines[i].find(mark) == std::string::npos; ++i) {
    between.push_back(lines[i]);
  }
  return between;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The window's displays scene, shown: the main display and Anna's iPad right of it.
std::optional<State> showDisplays(ConnectionViewHarness& harness) {
  const auto scenes = windowScenes();
  const auto scene = std::find_if(scenes.begin(), scenes.end(), [](const auto& s) { return s.name == "displays"; });
  if (scene == scenes.end()) return std::nullopt;
  State state;
  scene->state(state);
  harness.update(state);
  scene->reach(harness.view());
  ConnectionViewHarness::settle();
  return state;
}

// The arrangement canvas's tile takes the focus from the keyboard and names
// its display's size. An arrow-key move moves the tile where it stands: the
// page is not drawn again, the focus stays, and the new place beside the main
// display is told once; a refused move tells why.
TEST_F(AccessibilityBus, ArrowKeyMovesAreHeardOnceAndKeepTheFocus) {
  const std::optional<State> shown = showDisplays(harness());
  ASSERT_TRUE(shown);
  State state = *shown;
  std::size_t from = heardLines().size();
  ASSERT_TRUE(tabTo(harness(), "Display arrangement"));
  // The tile, not the canvas around it, is where the focus lands last.
  const std::string tile = "ROLE_PUSH_BUTTON\tAnna's iPad, Draggable, arrow keys nudge, 1180 × 820, picture 2048 × 1536";
  std::vector<std::string> heard = heardUntilMark(from, "mark zero", &harness().view());
  std::string lastFocus;
  for (const std::string& line : heard) {
    if (line.starts_with("object:state-changed:focused\t1\t")) lastFocus = line;
  }
  EXPECT_EQ(lastFocus, "object:state-changed:focused\t1\t" + tile) << joined(heard);
  QWidget* canvas = ConnectionViewHarness::focused();
  const QPointer<ConnectionButton> addButton = harness().button("Add iPad");
  ASSERT_TRUE(addButton);

  from = heardLines().size();
  harness().key(Qt::Key_Down);
  ASSERT_TRUE(waitUntil([&] { return harness().actions.size() == 1; }));
  const Action& moved = harness().actions[0];
  ASSERT_EQ(moved.kind, Action::Case::moveScreen);
  const auto origin = std::get<ConnectionView::ForDevice<ScreenOrigin>>(moved.payload).value;
  EXPECT_EQ(origin.x, 1512);
  ASSERT_GT(origin.y, 0);
  State applied = state;
  applied.devices[0].screen->desktop->y = origin.y;
  harness().update(applied);
  harness().view().finishScreenMove();
  heard = heardUntilMark(from, "mark one", &harness().view());
  const std::string place = "Right of the main display, touching it, " + std::to_string(origin.y) + " points lower.";
  EXPECT_EQ(countContaining(heard, "showing\t1\tROLE_NOTIFICATION\t" + place), 1u) << joined(heard);
  EXPECT_EQ(countContaining(heard, "focused\t1"), 0u) << joined(heard);
  EXPECT_LE(heard.size(), 12u) << joined(heard);
  EXPECT_EQ(ConnectionViewHarness::focused(), canvas);
  EXPECT_TRUE(addButton && addButton->isVisible()) << "the page was drawn again";

  // Away from the main display, twice with Shift: the second would come too
  // near the canvas's edge, so it is refused, and said so.
  harness().key(Qt::Key_Right, Qt::ShiftModifier);
  ASSERT_TRUE(waitUntil([&] { return harness().actions.size() == 2; }));
  applied.devices[0].screen->desktop->x = std::get<ConnectionView::ForDevice<ScreenOrigin>>(harness().actions[1].payload).value.x;
  harness().update(applied);
  harness().view().finishScreenMove();
  heardUntilMark(heardLines().size(), "mark one and a half", &harness().view());  // that place, heard
  from = heardLines().size();
  harness().key(Qt::Key_Right, Qt::ShiftModifier);
  const std::string refused = "Reached another display or the edge of the canvas.";
  ASSERT_TRUE(waitUntil([&] { return harness().view().announcer()->lastAnnouncement() == refused; }));
  heard = heardUntilMark(from, "mark two", &harness().view());
  EXPECT_EQ(countContaining(heard, "showing\t1\tROLE_NOTIFICATION\t" + refused), 1u)
      << joined(heard);
  EXPECT_EQ(harness().actions.size(), 2u);
  EXPECT_EQ(ConnectionViewHarness::focused(), canvas);
}

// One event as heard: its type, detail and source's name, and the source's
// role (its Atspi constant: role names differ between at-spi releases).
struct Heard {
  std::string type;
  std::string detail;
  std::string name;
  std::string role;
};

std::optional<Heard> parsed(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  if (fields.size() < 4) return std::nullopt;
  return Heard{fields[0], fields[1], fields[3], fields[2]};
}

// How many times the screen reader was told the text as a notice.
std::size_t noticesOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    const auto heard = parsed(line);
    return heard && heard->type == "object:state-changed:showing" && heard->detail == "1" &&
           heard->role == "ROLE_NOTIFICATION" && heard->name == text;
  }));
}

// With the keyboard alone the iPad's display goes from the right of the main
// display to its left in one press, across it, and from there round its
// corner onto its top; each new place is told once, and the focus stays.
TEST_F(AccessibilityBus, ArrowKeysTakeTheDisplayRoundTheMainOne) {
  const std::optional<State> shown = showDisplays(harness());
  ASSERT_TRUE(shown);
  State state = *shown;
  std::size_t from = heardLines().size();
  ASSERT_TRUE(tabTo(harness(), "Display arrangement"));
  heardUntilMark(from, "mark zero", &harness().view());  // the page and the focus, told and heard
  QWidget* canvas = ConnectionViewHarness::focused();
  const ScreenRect main = state.mainDisplay;
  ScreenRect& desktop = *state.devices[0].screen->desktop;
  ASSERT_EQ(desktop.x, main.maxX());

  // One press, answered as the shell answers it: the display moved there.
  const std::string refused = "Reached another display or the edge of the canvas.";
  auto press = [&](Qt::KeyboardModifiers modifiers, Qt::Key key) -> bool {
    const std::size_t before = harness().actions.size();
    harness().key(key, modifiers);
    const auto announcer = harness().view().announcer();
    if (!waitUntil([&] { return harness().actions.size() > before || announcer->lastAnnouncement() == refused; }) ||
        harness().actions.size() == before) {
      return false;
    }
    const Action& moved = harness().actions.back();
    if (moved.kind != Action::Case::moveScreen) return false;
    const auto origin = std::get<ConnectionView::ForDevice<ScreenOrigin>>(moved.payload).value;
    desktop.x = origin.x;
    desktop.y = origin.y;
    harness().update(state);
    harness().view().finishScreenMove();
    return true;
  };

  from = heardLines().size();
  ASSERT_TRUE(press(Qt::NoModifier, Qt::Key_Left)) << harness().view().announcer()->lastAnnouncement();
  EXPECT_EQ(desktop, (ScreenRect{main.x - desktop.width, 0, desktop.width, desktop.height}));
  std::vector<std::string> heard = heardUntilMark(from, "mark across", &harness().view());
  EXPECT_EQ(noticesOf(heard, "Left of the main display, touching it, top edges level."), 1u) << joined(heard);
  EXPECT_EQ(countContaining(heard, "focused\t1"), 0u) << joined(heard);

  // Up the left side and round the top-left corner, in a few dozen presses.
  const std::string above = "Above the main display, touching it, ";
  int presses = 0;
  while (presses < 36 && !harness().view().announcer()->lastAnnouncement().starts_with(above)) {
    // Each place heard before the next press, so what follows is the last one's alone.
    heardUntilMark(heardLines().size(), "mark " + std::to_string(presses), &harness().view());
    from = heardLines().size();
    ASSERT_TRUE(press(Qt::ShiftModifier, Qt::Key_Up)) << harness().view().announcer()->lastAnnouncement();
    ++presses;
  }
  const std::string told = harness().view().announcer()->lastAnnouncement();
  ASSERT_TRUE(told.starts_with(above)) << told << " after " << presses << " presses";
  EXPECT_EQ(desktop.maxY(), main.y);
  EXPECT_TRUE(desktop.touches(main)) << desktop;
  heard = heardUntilMark(from, "mark round", &harness().view());
  EXPECT_EQ(noticesOf(heard, told), 1u) << joined(heard);
  EXPECT_EQ(countContaining(heard, "focused\t1"), 0u) << joined(heard);
  EXPECT_EQ(ConnectionViewHarness::focused(), canvas);
}

}  // namespace
}  // namespace mirava::test
