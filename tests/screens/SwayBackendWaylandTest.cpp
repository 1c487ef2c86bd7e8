// The display system on a headless sway (pixman rendering, run as a user of
// its own): an extending iPad's headless output at its size and place, its
// picture as painted in every row after a repaint, a move made through
// swaymsg followed, a released output unplugged (sway 1.8 and later) or
// parked and reused (1.7), one left by a killed run found at the next
// start, and a mirror of the main output; all pictures through
// wlr-screencopy. sway as its users set it up: scaled outputs in the
// configuration, a window left on an iPad's output, a turn or a scale given
// to it by hand, a screenshot of the whole desktop afterwards. Then a
// compositor reached without sway's IPC (mirrors only) and one without
// wlr-screencopy (nothing captured), and the fixture itself: a test process
// that dies takes its sway with it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <mutex>
#include <string>

#include "platform/dispatch/ManualQueue.h"
#include "platform/Trace.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/wlroots/ScreencopyClient.h"
#include "screens/DisplaySystem.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "screens/systems/ScreencopyCaptureStream.h"
#include "screens/systems/SwayDisplaySystem.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TraceLines.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/SessionParts.h"
#include "support/wayland/DisplaySystemFixture.h"
#include "support/wayland/SwayIpcRecorder.h"
#include "support/wayland/SwaySession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {

namespace test {
// Copies handed to a stream as its client's thread hands them.
struct ScreencopyStreamPeer {
  static void take(ScreencopyCaptureStream& stream, const wlroots::ScreencopyPicture& picture) {
    stream.take(picture);
  }
};
}  // namespace test

namespace {

using namespace std::chrono_literals;

const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";

std::shared_ptr<DisplaySystem> makeSway() { return makeSwayDisplaySystem(findSwaySocket(std::getenv("SWAYSOCK"), "")); }

// One output as sway tells it.
struct Told {
  std::string name;
  ScreenRect rect;
  bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Told& t) {
  return out << t.name << " " << t.rect.x << "," << t.rect.y << " " << t.rect.width << "x" << t.rect.height;
}

class SwayBackendWaylandTest : public test::DisplaySystemFixture<test::SwaySession> {
 protected:
  void SetUp() override { start(); }

  void start(const test::SwaySession::Options& options = {}) {
    open(options, makeSway);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pump([&] { return system_->captureAccess() && system_->virtualDisplayAvailable(); }))
        << "sway did not answer";
    ASSERT_NE(system_->mainDisplayID(), 0u);
    backend_ = SystemScreenBackend::make(sink_);
  }

  // sway's outputs, with their places and sizes.
  std::vector<Told> outputs() const {
    std::vector<Told> told;
    auto json = nlohmann::json::parse(session_->swaymsg("-t get_outputs"), nullptr, false);
    if (!json.is_array()) return told;
    for (const auto& o : json)
      told.push_back({o["name"].get<std::string>(), ScreenRect{o["rect"]["x"].get<std::int64_t>(), o["rect"]["y"].get<std::int64_t>(),
                                                             o["rect"]["width"].get<std::int64_t>(),
                                                             o["rect"]["height"].get<std::int64_t>()}});
    return told;
  }

  DisplayResult<ScreenRect> startExtended(const std::string& key, int width, int height, ScreenOrigin origin) {
    std::optional<DisplayResult<ScreenRect>> result;
    backend_->startExtended(key, "Mirava · iPad", ScreenManager::serial(key), width, height, origin,
                            ScreenQuality::hd, [&](DisplayResult<ScreenRect> r) { result = std::move(r); });
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result ? *result : DisplayResult<ScreenRect>(DisplayFailure{});
  }

  bool awaitPicture(const std::string& key, const std::function<bool(const test::DecodedPicture&)>& check) {
    return pump([&] {
      auto picture = test::lastPicture(sink_->frames(key));
      return picture && check(*picture);
    });
  }

  // An extending iPad's display (1366 x 1024 at (1440, 0)) with the test
  // painter fullscreen on its output; empty, with the failure told, when either is missing.
  std::unique_ptr<test::WaylandPainter> extendedWithPainter() {
    auto result = startExtended(kA, 1366, 1024, {1440, 0});
    if (!std::holds_alternative<ScreenRect>(result)) {
      ADD_FAILURE() << std::get<DisplayFailure>(result).message;
      return nullptr;
    }
    std::string why;
    auto painter = test::WaylandPainter::start(session_->environment(), "HEADLESS-2", &why);
    if (!painter) ADD_FAILURE() << why;
    return painter;
  }

  std::optional<DisplayFailure> startMirror(const std::string& key) {
    std::optional<std::optional<DisplayFailure>> started;
    backend_->startMirror(key, ScreenQuality::sd, ScreenOrientation::landscape,
                          [&](std::optional<DisplayFailure> f) { started = f; });
    EXPECT_TRUE(pump([&] { return started.has_value(); }));
    return started ? *started : DisplayFailure{};
  }

  // The extent of sway's active outputs, from (0, 0).
  ScreenRect extent() const {
    std::int64_t right = 0, bottom = 0;
    for (const auto& o : outputs()) {
      right = std::max(right, o.rect.x + o.rect.width);
      bottom = std::max(bottom, o.rect.y + o.rect.height);
    }
    return ScreenRect{0, 0, right, bottom};
  }

  // The outputs holding a window, by sway's tree.
  std::set<std::string> outputsWithWindows() const {
    std::set<std::string> found;
    auto tree = nlohmann::json::parse(session_->swaymsg("-t get_tree"), nullptr, false);
    if (!tree.is_object()) return found;
    for (const auto& output : tree["nodes"])
      for (const auto& workspace : output["nodes"])
        if (!workspace["nodes"].empty() || !workspace["floating_nodes"].empty())
          found.insert(output["name"].get<std::string>());
    return found;
  }
};

// A PNG's width and height, from its header; zero when it is not one.
std::pair<int, int> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (in.gcount() != 24 || header[1] != 'P' || header[2] != 'N' || header[3] != 'G') return {0, 0};
  auto word = [&](int at) { return (header[at] << 24) | (header[at + 1] << 16) | (header[at + 2] << 8) | header[at + 3]; };
  return {word(16), word(20)};
}

TEST_F(SwayBackendWaylandTest, AnExtendingIPadGetsAHeadlessOutputOfItsSizeAtItsPlace) {
  EXPECT_EQ(system_->name(), "sway");
  EXPECT_EQ(outputs(), (std::vector<Told>{{"HEADLESS-1", {0, 0, 1440, 900}}}));
  auto result = startExtended(kA, 1366, 1024, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{1440, 0, 1366, 1024}));
  EXPECT_EQ(outputs(), (std::vector<Told>{{"HEADLESS-1", {0, 0, 1440, 900}}, {"HEADLESS-2", {1440, 0, 1366, 1024}}}));
  EXPECT_EQ(backend_->displayRects(kA), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
  // Left of the main output: sway's layout is shifted so that the main output stays the origin.
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended("B", 1024, 768, {-1024, 0})));
  EXPECT_EQ(backend_->bounds("B"), (ScreenRect{-1024, 0, 1024, 768}));
  EXPECT_EQ(system_->rect(system_->mainDisplayID()), (ScreenRect{0, 0, 1440, 900}));
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1366, 1024}));
}

TEST_F(SwayBackendWaylandTest, ThePictureIsAsPaintedInEveryRowAfterARepaint) {
  auto painter = extendedWithPainter();
  ASSERT_TRUE(painter);
  ASSERT_EQ(painter->width(), 1366);
  ASSERT_EQ(painter->height(), 1024);
  ASSERT_TRUE(painter->paint("split ff0000 0000ff"));
  const std::uint32_t id = *backend_->displayIDs().begin();
  // Every row: red on the left, blue on the right.
  auto split = [](const PixelFrame& p) {
    if (p.width() != 1366 || p.height() != 1024) return false;
    for (int y = 0; y < p.height(); ++y)
      if (!test::near(test::pixel(p, 5, y), test::kRed) || !test::near(test::pixel(p, 1360, y), test::kBlue))
        return false;
    return true;
  };
  // One stream sees both pictures: the repaint is told as changed where it
  // changed, whether sway's damage box is the band or the whole frame.
  const ScreenRect rect = system_->rect(id);
  auto stream = system_->stream(CapturableDisplay{id, 1366, 1024}, 1366, 1024, {});
  ASSERT_TRUE(stream);
  ASSERT_EQ(rect, (ScreenRect{1440, 0, 1366, 1024}));
  std::mutex lock;
  std::vector<CapturedFrame> frames;
  stream->onFrame = [&](const CapturedFrame& frame) {
    std::lock_guard<std::mutex> guard(lock);
    if (frame.status == FrameStatus::complete) frames.push_back(frame);
  };
  auto queue = std::make_shared<SerialQueue>("capture");
  ASSERT_FALSE(stream->start(queue));
  auto newest = [&](const std::function<bool(const PixelFrame&)>& check) {
    return pump([&] {
      std::lock_guard<std::mutex> guard(lock);
      return !frames.empty() && check(frames.back().picture);
    });
  };
  ASSERT_TRUE(newest(split));
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    before = frames.size();
  }
  // A repaint of a band: the rows it covers change, every other row stays.
  ASSERT_TRUE(painter->paint("rect 0 300 1366 100 00ff00"));
  auto banded = [](const PixelFrame& p) {
    if (p.width() != 1366 || p.height() != 1024) return false;
    for (int y = 0; y < p.height(); ++y) {
      const bool band = y >= 300 && y < 400;
      if (!test::near(test::pixel(p, 5, y), band ? test::kGreen : test::kRed) ||
          !test::near(test::pixel(p, 1360, y), band ? test::kGreen : test::kBlue))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(newest(banded));
  stream->stop();
  {
    std::lock_guard<std::mutex> guard(lock);
    for (std::size_t i = before; i < frames.size(); ++i) {
      const ChangedRegion& changed = frames[i].changed;
      EXPECT_FALSE(changed.isEverything()) << "frame " << i;
      for (const PixelRect& r : changed.rects()) EXPECT_TRUE(r.y >= 300 - 16 && r.maxY() <= 400 + 16) << r;
    }
  }
  // And through the whole path: the encoded stream shows it too.
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    auto q = test::quadrantColours(p);
    return test::closeTo(q[2], test::bgrOf(0xFF0000)) && test::closeTo(q[3], test::bgrOf(0x0000FF));
  }));
}

TEST_F(SwayBackendWaylandTest, AMoveMadeThroughSwaymsgIsFollowed) {
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  int changes = 0;
  auto watch = system_->watch(*main_);
  watch->onChange = [&] { ++changes; };
  ASSERT_TRUE(watch->start());
  ASSERT_FALSE(session_->swaymsg("output HEADLESS-2 pos 0 900").empty());
  EXPECT_TRUE(pump([&] { return backend_->bounds(kA) == ScreenRect{0, 900, 1024, 768}; }));
  EXPECT_GT(changes, 0);
  watch->stop();
}

TEST_F(SwayBackendWaylandTest, AReleasedOutputIsUnpluggedOrParkedAndReused) {
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  bool stopped = false;
  backend_->stop(kA, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  // Parked on the main output's last pixel: the desktop keeps its size.
  const Told parked{"HEADLESS-2", {1439, 899, 1, 1}};
  const bool unplugs = session_->canUnplug();
  EXPECT_TRUE(pump([&] {
    auto now = outputs();
    return unplugs ? now.size() == 1 : now.size() == 2 && now[1] == parked;
  })) << session_->version();
  EXPECT_TRUE(pump([&] { return system_->activeDisplayRects({}) == std::vector<ScreenRect>{{0, 0, 1440, 900}}; }));
  // The next display takes the parked output where there is one.
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1366, 1024, {1440, 0})));
  EXPECT_EQ(outputs().back(), (Told{unplugs ? "HEADLESS-3" : "HEADLESS-2", {1440, 0, 1366, 1024}}));
  EXPECT_EQ(outputs().size(), 2u);
}

TEST_F(SwayBackendWaylandTest, AnOutputLeftByAKilledRunIsFoundAtTheNextStart) {
  // Another run of the program: made a display, then killed outright.
  end();
  std::string why;
  session_ = test::SwaySession::start({}, &why);
  ASSERT_TRUE(session_) << why;
  const std::vector<std::string> env = session_->environment();
  pid_t holder = test::spawn({MIRAVA_SWAY_HOLDER}, env, -1);
  ASSERT_GT(holder, 0);
  // Made, and its name kept in the runtime folder.
  EXPECT_TRUE(test::waitForOutput(env,
                                  "swaymsg -t get_outputs | grep -q HEADLESS-2 && "
                                  "grep -h HEADLESS-2 \"$XDG_RUNTIME_DIR\"/mirava/sway-outputs-*",
                                  holder, &why, "the holder's display"));
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(outputs().size(), 2u) << "sway keeps the output of a killed client";
  scope_ = std::make_unique<test::SwaySession::Scope>(*session_);
  setMainQueue(main_);
  system_ = makeSway();
  setDisplaySystem(system_);
  ASSERT_TRUE(pump([&] { return system_->virtualDisplayAvailable(); }));
  backend_ = SystemScreenBackend::make(sink_);
  const bool unplugs = session_->canUnplug();
  EXPECT_TRUE(pump([&] {
    auto now = outputs();
    return unplugs ? now.size() == 1 : now.size() == 2 && now[1] == Told{"HEADLESS-2", {1439, 899, 1, 1}};
  })) << session_->version();
  EXPECT_TRUE(pump([&] { return system_->activeDisplayRects({}) == std::vector<ScreenRect>{{0, 0, 1440, 900}}; }));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1024, 768, {1440, 0})));
  EXPECT_EQ(outputs().back(), (Told{unplugs ? "HEADLESS-3" : "HEADLESS-2", {1440, 0, 1024, 768}}));
}

// The output for a new display is made beside the others and only then
// placed: at no moment does it cover the main one or another iPad's (what
// sway was asked, as a recorder between the program and sway saw it).
TEST_F(SwayBackendWaylandTest, ANewOutputIsMadeBesideTheOthersNeverOverOne) {
  test::TempDir dir;
  test::SwayIpcRecorder recorder(dir.file("sway-ipc.sock"), session_->ipcSocket());
  backend_.reset();
  setDisplaySystem(nullptr);
  system_.reset();
  main_->runPending();
  system_ = makeSwayDisplaySystem(recorder.path());
  setDisplaySystem(system_);
  ASSERT_TRUE(pump([&] { return system_->virtualDisplayAvailable(); }));
  backend_ = SystemScreenBackend::make(sink_);
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1366, 1024, {1440, 0})));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended("B", 1024, 768, {-1024, 0})));
  std::vector<std::pair<std::string, ScreenRect>> made = {{"HEADLESS-1", {0, 0, 1440, 900}}};
  const std::regex setUp(R"(output (\S+) mode (\d+)x(\d+) pos (-?\d+) (-?\d+))");
  for (const auto& command : recorder.commands()) {
    std::smatch m;
    if (!std::regex_search(command, m, setUp)) continue;
    const ScreenRect asked{std::stoll(m[4]), std::stoll(m[5]), std::stoll(m[2]), std::stoll(m[3])};
    if (std::any_of(made.begin(), made.end(), [&](const auto& one) { return one.first == m[1]; })) continue;
    for (const auto& [name, rect] : made)
      EXPECT_TRUE(asked.x >= rect.x + rect.width || asked.x + asked.width <= rect.x || asked.y >= rect.y + rect.height ||
                  asked.y + asked.height <= rect.y)
          << m[1] << " made over " << name << ": " << command;
    made.push_back({m[1], asked});
  }
  EXPECT_EQ(made.size(), 3u) << "two outputs made";
}

// A user's `output *` lines reach every new output: the iPad's output still
// gets the size its stream needs, one pixel a point, and shows its picture,
// at any scale of the main output; a mirror of a scaled main output shows
// what it shows.
struct ScaledSetUp {
  const char* what;
  std::vector<std::string> config;
  std::int64_t mainWidth;
};

std::ostream& operator<<(std::ostream& out, const ScaledSetUp& s) { return out << s.what; }

class SwayScaledWaylandTest : public SwayBackendWaylandTest, public ::testing::WithParamInterface<ScaledSetUp> {
 protected:
  void SetUp() override {
    test::SwaySession::Options options;
    options.config = GetParam().config;
    start(options);
  }
};

TEST_P(SwayScaledWaylandTest, TheIPadsOutputHasItsSizeAndPictureAndTheMirrorTheMainOutputsPicture) {
  const std::int64_t w = GetParam().mainWidth;
  ASSERT_EQ(system_->rect(system_->mainDisplayID()).width, w);
  auto result = startExtended(kA, 1366, 1024, {static_cast<std::int32_t>(w), 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  EXPECT_EQ(std::get<ScreenRect>(result), (ScreenRect{w, 0, 1366, 1024}));
  std::string why;
  auto painter = test::WaylandPainter::start(session_->environment(), "HEADLESS-2", &why);
  ASSERT_TRUE(painter) << why;
  ASSERT_TRUE(painter->paint("split ff0000 0000ff"));
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    auto q = test::quadrantColours(p);
    return test::closeTo(q[2], test::bgrOf(0xFF0000)) && test::closeTo(q[3], test::bgrOf(0x0000FF));
  }));
  auto main = test::WaylandPainter::start(session_->environment(), "HEADLESS-1", &why);
  ASSERT_TRUE(main) << why;
  ASSERT_TRUE(main->paint("fill 00ff00"));
  ASSERT_FALSE(startMirror("M"));
  auto allGreen = [](const test::DecodedPicture& p) {
    for (const auto& colour : test::quadrantColours(p))
      if (!test::closeTo(colour, test::bgrOf(0x00FF00))) return false;
    return true;
  };
  // Painted again until it shows: a fill made before the window was
  // fullscreen at the output's scale may cover only part of it. Each paint
  // damages the whole output, so what sway tells of it must reach every
  // quarter of the mirror.
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    shown = pump([&] {
      auto picture = test::lastPicture(sink_->frames("M"));
      return picture && allGreen(*picture);
    }, std::chrono::seconds(1));
    if (!shown) {
      ASSERT_TRUE(main->paint("fill 00ff00"));
    }
  }
  std::string seen = "no picture";
  if (auto picture = test::lastPicture(sink_->frames("M"))) {
    seen.clear();
    for (const auto& colour : test::quadrantColours(*picture))
      seen += "(" + std::to_string(colour[2]) + ", " + std::to_string(colour[1]) + ", " + std::to_string(colour[0]) + ") ";
  }
  EXPECT_TRUE(shown) << "the mirror shows the main output's green in every quarter; its quarters (RGB): " << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Scales, SwayScaledWaylandTest,
    ::testing::Values(ScaledSetUp{"every output at scale 2", {"output * scale 2"}, 720},
                      ScaledSetUp{"every output at scale 1.5", {"output * scale 1.5"}, 960},
                      ScaledSetUp{"the main output at scale 2", {"output HEADLESS-1 scale 2"}, 720}));

// A window left on an iPad's output goes with its workspace to the main
// output before the iPad's output is given up, and the desktop keeps the
// size of its monitors: a screenshot of the whole of it is the main output's.
TEST_F(SwayBackendWaylandTest, AWindowLeftOnTheIPadsOutputGoesToTheMainOneAndTheDesktopKeepsItsSize) {
  auto painter = extendedWithPainter();
  ASSERT_TRUE(painter);
  ASSERT_TRUE(pump([&] { return outputsWithWindows() == std::set<std::string>{"HEADLESS-2"}; }));
  bool stopped = false;
  backend_->stop(kA, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(pump([&] { return outputsWithWindows() == std::set<std::string>{"HEADLESS-1"}; }))
      << session_->swaymsg("-t get_workspaces");
  EXPECT_TRUE(pump([&] {
    return extent() == ScreenRect{0, 0, 1440, 900} && (session_->canUnplug() ? outputs().size() == 1 : outputs().size() == 2);
  })) << session_->swaymsg("-t get_outputs");
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ASSERT_FALSE(session_->capture("grim " + dir.file("desktop.png") + " && echo taken").empty()) << "grim failed";
  EXPECT_EQ(pngSize(dir.file("desktop.png")), (std::pair<int, int>{1440, 900}));
  // Still a desktop to extend: the next display sits where it is asked.
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(startExtended(kA, 1024, 768, {1440, 0})));
  EXPECT_EQ(backend_->bounds(kA), (ScreenRect{1440, 0, 1024, 768}));
}

// A turn given by hand to an iPad's output is undone, and said why (the
// iPad's orientation is Mirava's setting); a scale given to it is followed:
// the stream keeps its pixels and shows what sway draws at that scale.
TEST_F(SwayBackendWaylandTest, AUsersTurnOfTheIPadsOutputIsUndoneAndItsScaleFollowed) {
  test::TraceLines traces;
  auto painter = extendedWithPainter();
  ASSERT_TRUE(painter);
  ASSERT_TRUE(painter->paint("fill ff0000"));
  ASSERT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    return test::closeTo(test::centreColour(p), test::bgrOf(0xFF0000));
  }));
  const int width = test::lastPicture(sink_->frames(kA))->width;
  ASSERT_FALSE(session_->swaymsg("output HEADLESS-2 transform 90").empty());
  EXPECT_TRUE(pump([&] { return traces.has("HEADLESS-2 shows an iPad's screen"); }));
  EXPECT_TRUE(pump([&] { return outputs().back() == Told{"HEADLESS-2", {1440, 0, 1366, 1024}}; }));
  ASSERT_FALSE(session_->swaymsg("output HEADLESS-2 scale 2").empty());
  EXPECT_TRUE(pump([&] { return backend_->bounds(kA) == ScreenRect{1440, 0, 683, 512}; }));
  ASSERT_TRUE(painter->paint("fill 0000ff"));
  EXPECT_TRUE(awaitPicture(kA, [&](const test::DecodedPicture& p) {
    return p.width == width && test::closeTo(test::centreColour(p), test::bgrOf(0x0000FF));
  }));
}

// A copy whose rows come bottom first reaches the stream upright.
TEST_F(SwayBackendWaylandTest, ACopyWhoseRowsComeBottomFirstIsTurnedUpright) {
  const std::uint32_t id = system_->mainDisplayID();
  auto stream = std::make_shared<ScreencopyCaptureStream>(id, ExtendedDesktop::configuration(64, 64), "HEADLESS-1",
                                                          [] { return ScreenRect{0, 0, 1440, 900}; });
  std::mutex lock;
  std::optional<PixelFrame> last;
  stream->onFrame = [&](const CapturedFrame& frame) {
    std::lock_guard<std::mutex> guard(lock);
    if (frame.status == FrameStatus::complete) last = frame.picture;
  };
  auto queue = std::make_shared<SerialQueue>("capture");
  ASSERT_FALSE(stream->start(queue));
  ASSERT_TRUE(pump([&] {
    std::lock_guard<std::mutex> guard(lock);
    return last.has_value();
  }));
  // 64 rows: the first 16 in memory red, the rest blue; stored bottom first, so blue is on top.
  std::vector<std::uint8_t> rows(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = rows.data() + (y * 64 + x) * 4;
      p[0] = y < 16 ? 0 : 255, p[1] = 0, p[2] = y < 16 ? 255 : 0, p[3] = 255;
    }
  wlroots::ScreencopyPicture picture{rows.data(), 64 * 4, 64, 64, true, true, std::nullopt};
  test::ScreencopyStreamPeer::take(*stream, picture);
  EXPECT_TRUE(pump([&] {
    std::lock_guard<std::mutex> guard(lock);
    return last && last->width() == 64 && test::near(test::pixel(*last, 32, 4), test::kBlue) &&
           test::near(test::pixel(*last, 32, 60), test::kRed);
  }));
  stream->stop();
}

// After a copy that brought a change, the next one often brings nothing (a
// fullscreen window's next frame damages the whole output again): the copy
// after that is asked at once and waits at sway for the next change, not
// for the interval to pass. The interval here is an hour from that copy on.
TEST_F(SwayBackendWaylandTest, ACopyThatBringsNothingAfterAChangeIsFollowedByTheNextAtOnce) {
  std::string why;
  auto painter = test::WaylandPainter::start(session_->environment(), "HEADLESS-1", &why);
  ASSERT_TRUE(painter) << why;
  wlroots::ScreencopyClient client("HEADLESS-1", false);
  client.setInterval(0);
  std::atomic<int> copies{0};
  client.onPicture = [&](const wlroots::ScreencopyPicture&) {
    // The first brings the picture; the second, nothing.
    const int n = ++copies;
    if (n == 2) client.setInterval(3600);
    return n == 1;
  };
  client.start();
  ASSERT_TRUE(pump([&] { return copies >= 1; }));
  // Painted until each copy came: a copy asked while the paint was on its way may miss it.
  for (int awaited = 2; awaited <= 3; ++awaited) {
    for (int paints = 0; copies < awaited && paints < 100; ++paints) {
      ASSERT_TRUE(painter->paint(paints % 2 ? "fill 0000ff" : "fill ff0000"));
      pump([&] { return copies >= awaited; }, std::chrono::milliseconds(200));
    }
    EXPECT_GE(copies, awaited) << "copy " << awaited << " was not asked";
  }
  client.stop();
}

// Whatever a stopped process was doing, it runs again when the test ends.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST_F(SwayBackendWaylandTest, AStalledSwayHoldsNothingAndAKilledOneTakesTheCaptureAway) {
  Resume resume{session_->swayPid()};
  ASSERT_EQ(::kill(session_->swayPid(), SIGSTOP), 0);
  // Every request ends by its time-out; the main thread keeps running meanwhile.
  auto result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<DisplayFailure>(result));
  EXPECT_TRUE(backend_->displayIDs().empty());
  ::kill(session_->swayPid(), SIGCONT);
  // Once the program has read sway's outputs again, a display is made as before.
  ASSERT_TRUE(pump([&] { return system_->virtualDisplayAvailable(); })) << "sway was not seen again";
  result = startExtended(kA, 1024, 768, {1440, 0});
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(result)) << std::get<DisplayFailure>(result).message;
  ASSERT_EQ(::kill(session_->swayPid(), SIGKILL), 0);
  EXPECT_TRUE(pump([&] { return !system_->virtualDisplayAvailable() && system_->displays().empty(); }));
}

TEST_F(SwayBackendWaylandTest, AMirrorShowsTheMainOutput) {
  std::string why;
  auto painter = test::WaylandPainter::start(session_->environment(), "HEADLESS-1", &why);
  ASSERT_TRUE(painter) << why;
  ASSERT_TRUE(painter->paint("fill 00ff00"));
  std::optional<std::optional<DisplayFailure>> started;
  backend_->startMirror(kA, ScreenQuality::sd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { started = f; });
  ASSERT_TRUE(pump([&] { return started.has_value(); }));
  ASSERT_FALSE(*started) << (*started)->message;
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    return test::closeTo(test::centreColour(p), test::bgrOf(0x00FF00));
  }));
  ASSERT_TRUE(painter->paint("fill ff00ff"));
  EXPECT_TRUE(awaitPicture(kA, [](const test::DecodedPicture& p) {
    return test::closeTo(test::centreColour(p), test::bgrOf(0xFF00FF));
  }));
}

// The display system on a compositor without sway's IPC: what labwc,
// Wayfire, river or Hyprland give (the same sway, reached over Wayland only):
// its outputs are mirrored through wlr-screencopy, virtual displays are
// unavailable, and the window is told that extended displays need sway.
TEST(WlrootsMirrorWaylandTest, WithoutSwaysIpcTheOutputsAreMirroredAndExtendingNeedsSway) {
  std::string why;
  auto session = test::SwaySession::start({}, &why);
  ASSERT_TRUE(session) << why;
  test::SwaySession::Scope scope(*session);
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  {
    auto system = makeSwayDisplaySystem("");
    setDisplaySystem(system);
    EXPECT_EQ(system->name(), "wlroots");
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return system->captureAccess(); }, 20s));
    EXPECT_FALSE(system->virtualDisplayAvailable());
    EXPECT_NE(system->limitation().find("sway"), std::string::npos) << system->limitation();
    EXPECT_EQ(system->activeDisplayRects({}), (std::vector<ScreenRect>{{0, 0, 1440, 900}}));
    auto painter = test::WaylandPainter::start(session->environment(), "HEADLESS-1", &why);
    ASSERT_TRUE(painter) << why;
    ASSERT_TRUE(painter->paint("fill 00ff00"));
    auto sink = std::make_shared<test::StreamStandIn>();
    auto backend = SystemScreenBackend::make(sink);
    std::optional<std::optional<DisplayFailure>> started;
    backend->startMirror(kA, ScreenQuality::sd, ScreenOrientation::landscape,
                         [&](std::optional<DisplayFailure> f) { started = f; });
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return started.has_value(); }, 20s));
    ASSERT_FALSE(*started) << (*started)->message;
    EXPECT_TRUE(test::pumpUntil(*main, [&] {
      auto picture = test::lastPicture(sink->frames(kA));
      return picture && test::closeTo(test::centreColour(*picture), test::bgrOf(0x00FF00));
    }, 20s));
    bool stopped = false;
    backend->stop(kA, [&] { stopped = true; });
    backend.reset();
    setDisplaySystem(nullptr);
  }
  main->runPending();
  setMainQueue(nullptr);
}

// A compositor that offers no wlr-screencopy (weston): nothing is captured,
// no display is made, and the window is told why in plain words.
TEST(WlrootsMirrorWaylandTest, ACompositorWithoutScreencopyCapturesNothingAndSaysWhy) {
  test::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  pid_t weston = test::spawn({"weston", "--backend=headless-backend.so", "--socket=mirava-weston", "--width=1024",
                              "--height=768", "--idle-time=0"},
                             {"XDG_RUNTIME_DIR=" + runtime.path(), "WAYLAND_DISPLAY="});
  ASSERT_GT(weston, 0) << "weston is not installed";
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(), "WAYLAND_DISPLAY=mirava-weston",
                                        "SWAYSOCK=", "XDG_SESSION_TYPE=wayland"};
  std::string why;
  ASSERT_TRUE(test::waitForOutput(env, "test -S " + runtime.path() + "/mirava-weston && echo up", weston, &why, "weston"));
  {
    test::EnvironmentScope scope(env);
    auto main = std::make_shared<ManualQueue>();
    setMainQueue(main);
    auto system = makeSwayDisplaySystem("");
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return !system->limitation().empty(); }, 20s));
    EXPECT_NE(system->limitation().find("wlr-screencopy"), std::string::npos) << system->limitation();
    EXPECT_FALSE(system->captureAccess());
    EXPECT_FALSE(system->virtualDisplayAvailable());
    EXPECT_EQ(system->stream(CapturableDisplay{system->mainDisplayID(), 1024, 768}, 1024, 768, {}), nullptr);
    std::optional<DisplayResult<VDHandle>> made;
    system->createExtended("iPad", 1, 1024, 768, {1024, 0}, [&](DisplayResult<VDHandle> r) { made = std::move(r); });
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return made.has_value(); }));
    EXPECT_TRUE(std::holds_alternative<DisplayFailure>(*made));
    system.reset();
    main->runPending();
    setMainQueue(nullptr);
  }
  test::stop(weston);
}

// A test process killed outright (a crash, a time-out) takes its sway with
// it, also where sway runs as a user of its own.
TEST(SwaySessionWaylandTest, ATestProcessThatDiesTakesItsSwayWithIt) {
  FILE* helper = ::popen("exec " MIRAVA_SWAY_SESSION " & echo $!", "r");
  ASSERT_TRUE(helper);
  int helperPid = 0, swayPid = 0;
  ASSERT_EQ(std::fscanf(helper, "%d %d", &helperPid, &swayPid), 2) << "the helper's sway did not come up";
  ASSERT_EQ(::kill(helperPid, SIGKILL), 0);
  // Ended, or a zombie that nobody has reaped yet.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(swayPid) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  const bool ended = test::pumpUntil(*std::make_shared<ManualQueue>(), gone, 20s);
  if (!ended) ::kill(swayPid, SIGKILL);
  EXPECT_TRUE(ended) << "sway " << swayPid << " outlived the process that started it";
  ::pclose(helper);
}

}  // namespace
}  // namespace mirava
