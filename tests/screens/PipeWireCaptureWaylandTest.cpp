// The PipeWire capture stream on a headless mutter with pipewire and
// wireplumber: a RecordVirtual cast consumed at a size makes a monitor of
// that size, colours painted fullscreen there arrive as frames with the
// region that changed, a still screen gives one idle frame and then nothing
// runs, and a stalled or killed PipeWire neither holds stop() nor goes
// unnoticed. Beneath it, the PipeWire consumer: buffers that queued up while
// it was busy go back at once, their damage carried into the newest one's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/pipewire/PipeWireStream.h"
#include "platform/pipewire/StreamPlace.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/systems/PipeWireCaptureStream.h"
#include "support/TempDir.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;
using test::MutterScreenCast;
using test::MutterSession;
using test::WaylandPainter;

constexpr int kWidth = 1366;
constexpr int kHeight = 1024;

// Frames and stop messages as they arrive on the capture queue.
struct Collector {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<CapturedFrame> frames;
  std::vector<std::string> stops;

  void attach(CaptureStream& stream) {
    stream.onFrame = [this](const CapturedFrame& f) {
      std::lock_guard<std::mutex> guard(lock);
      // Only the newest picture is held, so the pool never runs dry.
      if (f.status == FrameStatus::complete) {
        for (CapturedFrame& earlier : frames) earlier.picture = PixelFrame();
      }
      frames.push_back(f);
      arrived.notify_all();
    };
    stream.onStop = [this](const std::string& message) {
      std::lock_guard<std::mutex> guard(lock);
      stops.push_back(message);
      arrived.notify_all();
    };
  }

  // The first frame that satisfies `done`, dropping the others before it.
  template <class Done>
  std::optional<CapturedFrame> next(Done done, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!frames.empty()) {
        CapturedFrame f = std::move(frames.front());
        frames.pop_front();
        if (done(f)) return f;
      }
      if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::optional<CapturedFrame> next(FrameStatus status, std::chrono::milliseconds limit = 10000ms) {
    return next([status](const CapturedFrame& f) { return f.status == status; }, limit);
  }

  bool waitForStop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return !stops.empty(); });
  }
};

using test::kBlue;
using test::kGreen;
using test::kRed;
using test::near;
using test::pixel;

bool isSplitRedBlue(const CapturedFrame& f) {
  if (f.status != FrameStatus::complete || f.picture.empty()) return false;
  const int w = f.picture.width(), h = f.picture.height();
  return pixel(f.picture, w / 4, h / 2) == kRed && pixel(f.picture, 3 * w / 4, h / 2) == kBlue;
}

// The connector of the monitor with a mode of `size` ("1366x1024") that the
// session's own monitors do not have; empty until mutter lists one.
std::string connectorWithMode(const MutterSession& session, const std::string& size) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string state = session.currentState();
    const auto mode = state.find("'" + size + "@");
    if (mode != std::string::npos) {
      const auto open = state.rfind("(('", mode);
      if (open != std::string::npos) {
        const auto end = state.find('\'', open + 3);
        return state.substr(open + 3, end - open - 3);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

std::uint64_t area(const ChangedRegion& region) {
  std::uint64_t sum = 0;
  for (const PixelRect& r : region.rects()) sum += static_cast<std::uint64_t>(r.width) * r.height;
  return sum;
}

class PipeWireCaptureWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = MutterSession::start(&why);
    ASSERT_TRUE(session_) << why;
    scope_ = std::make_unique<MutterSession::Scope>(*session_);
    cast_ = MutterScreenCast::recordVirtual(session_->busAddress(), 1, &why);
    ASSERT_TRUE(cast_) << why;
    queue_ = std::make_shared<SerialQueue>("Mirava.capture.test");
  }

  void TearDown() override {
    if (stream_) stream_->stop();
    stream_.reset();
    painter_.reset();
    cast_.reset();
    scope_.reset();
    session_.reset();
  }

  // The stream of the cast at the test's size, opened; the cast's monitor
  // and the painter fullscreen on it; then started.
  void openPaintAndStart(StreamConfiguration configuration = {}) {
    if (configuration.width == 0) {
      configuration.width = kWidth;
      configuration.height = kHeight;
    }
    stream_ = std::make_shared<PipeWireCaptureStream>(
        7, configuration, PipeWireSource{cast_->node(), kWidth, kHeight, -1, kMutterPacesVirtualCasts},
        [] { return ScreenRect{1440, 0, kWidth, kHeight}; });
    collector_.attach(*stream_);
    ASSERT_EQ(stream_->open(), std::nullopt);
    // The monitor comes only once a consumer is connected.
    connector_ = connectorWithMode(*session_, std::to_string(kWidth) + "x" + std::to_string(kHeight));
    ASSERT_FALSE(connector_.empty()) << session_->currentState();
    std::string why;
    painter_ = WaylandPainter::start(*session_, connector_, &why);
    ASSERT_TRUE(painter_) << why;
    ASSERT_EQ(painter_->width(), kWidth);
    ASSERT_EQ(painter_->height(), kHeight);
    ASSERT_TRUE(painter_->paint("split ff0000 0000ff"));
    ASSERT_EQ(stream_->start(queue_), std::nullopt);
  }

  // The first complete frame after `command`, painted once, that satisfies
  // `done`. The screen then stays still: a picture that mutter or PipeWire
  // holds back never comes, and the test fails.
  template <class Done>
  std::optional<CapturedFrame> paintUntil(const std::string& command, Done done) {
    if (!painter_ || !painter_->paint(command)) return std::nullopt;
    return collector_.next([&](const CapturedFrame& f) { return f.status == FrameStatus::complete && done(f); });
  }

  // The split painted once at the start, as the stream shows it.
  std::optional<CapturedFrame> paintedSplit() { return collector_.next(isSplitRedBlue); }

  std::unique_ptr<MutterSession> session_;
  std::unique_ptr<MutterSession::Scope> scope_;
  std::unique_ptr<MutterScreenCast> cast_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<PipeWireCaptureStream> stream_;
  std::unique_ptr<WaylandPainter> painter_;
  std::string connector_;
  Collector collector_;
};

TEST_F(PipeWireCaptureWaylandTest, AVirtualCastMakesAMonitorOfItsSizeAndPaintedColoursArriveWithTheirChange) {
  openPaintAndStart();
  EXPECT_NE(connector_, "Meta-0");
  auto split = paintedSplit();
  ASSERT_TRUE(split) << "the painted colours arrive";
  // Asked again for pictures at any rate once made, the monitor keeps the refresh it was made at.
  const std::string state = session_->currentState();
  EXPECT_NE(state.find("'" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + "@60"), std::string::npos)
      << state;
  EXPECT_EQ(split->picture.width(), kWidth);
  EXPECT_EQ(split->picture.height(), kHeight);
  EXPECT_EQ(split->screenRect, (ScreenRect{1440, 0, kWidth, kHeight}));
  EXPECT_EQ(stream_->pictureSize(), std::make_pair(kWidth, kHeight));

  // A small change: the frame says where, and not everywhere.
  auto green = paintUntil("rect 100 200 40 30 00ff00",
                          [](const CapturedFrame& f) { return pixel(f.picture, 110, 210) == kGreen; });
  ASSERT_TRUE(green);
  EXPECT_EQ(pixel(green->picture, 3 * kWidth / 4, kHeight / 2), kBlue) << "the rest stays as it was";
  EXPECT_TRUE(green->changed.covers(100, 200) && green->changed.covers(139, 229)) << "the change is in its region";
  ASSERT_FALSE(green->changed.isEverything());
  EXPECT_LT(area(green->changed), static_cast<std::uint64_t>(kWidth) * kHeight / 4);
  int outside = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (pixel(green->picture, x, y) != pixel(split->picture, x, y) && !green->changed.covers(x, y)) ++outside;
    }
  }
  EXPECT_EQ(outside, 0) << "pixels changed outside the region";

  // Scaled to half from the right half of the display.
  StreamConfiguration half = stream_->configuration();
  half.sourceRect = FloatRect{kWidth / 2.0, 0, kWidth / 2.0, static_cast<double>(kHeight)};
  half.width = kWidth / 4;
  half.height = kHeight / 2;
  stream_->updateConfiguration(half);
  auto scaled = collector_.next([](const CapturedFrame& f) {
    return f.status == FrameStatus::complete && f.picture.width() == kWidth / 4;
  });
  ASSERT_TRUE(scaled);
  EXPECT_TRUE(near(pixel(scaled->picture, kWidth / 8, kHeight / 4), kBlue));
  EXPECT_TRUE(scaled->changed.isEverything()) << "a new output size changes everything";
}

// Nothing seen for `length`: no frame arrived and the stream did not run.
bool quietFor(Collector& collector, const PipeWireCaptureStream& stream, std::chrono::milliseconds length) {
  const auto before = stream.wakes().total();
  std::this_thread::sleep_for(length);
  std::lock_guard<std::mutex> guard(collector.lock);
  return collector.frames.empty() && stream.wakes().total() == before;
}

TEST_F(PipeWireCaptureWaylandTest, AStillScreenGivesOneIdleFrameAndThenNothingRuns) {
  openPaintAndStart();
  ASSERT_TRUE(paintedSplit());
  ASSERT_TRUE(collector_.next(FrameStatus::idle));
  EXPECT_TRUE(quietFor(collector_, *stream_, 800ms)) << "nothing runs while nothing changes";

  const auto quiet = stream_->wakes();
  auto green = paintUntil("fill 00ff00", [](const CapturedFrame& f) { return pixel(f.picture, 10, 10) == kGreen; });
  ASSERT_TRUE(green);
  EXPECT_GT(stream_->wakes().events, quiet.events) << "the picture woke the stream";
  ASSERT_TRUE(collector_.next(FrameStatus::idle));
  EXPECT_TRUE(quietFor(collector_, *stream_, 800ms));
}

// Runs `work` on a thread of its own; false when it has not returned within
// the bound (it is then left to finish when it can).
template <class Work>
bool returnsWithin(std::chrono::seconds bound, Work work) {
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work] {
    work();
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> guard(shared->lock);
  return shared->done.wait_for(guard, bound, [&] { return shared->finished; });
}

TEST_F(PipeWireCaptureWaylandTest, AStalledPipeWireHoldsNeitherStopNorStart) {
  openPaintAndStart();
  ASSERT_TRUE(paintedSplit());

  ASSERT_EQ(::kill(session_->pipewirePid(), SIGSTOP), 0);
  auto stream = stream_;
  EXPECT_TRUE(returnsWithin(10s, [stream] { stream->stop(); })) << "stop() waited on a stalled PipeWire";
  auto another = std::make_shared<PipeWireCaptureStream>(8, StreamConfiguration{}, PipeWireSource{cast_->node(), 0, 0},
                                                         [] { return ScreenRect{}; });
  auto queue = queue_;
  EXPECT_TRUE(returnsWithin(10s, [another, queue] {
    another->start(queue);
    another->stop();
  })) << "start() waited on a stalled PipeWire";
  ::kill(session_->pipewirePid(), SIGCONT);
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_TRUE(collector_.stops.empty()) << "a stopped stream reports no end";
}

TEST_F(PipeWireCaptureWaylandTest, AKilledPipeWireEndsTheStreamOnce) {
  openPaintAndStart();
  ASSERT_TRUE(paintedSplit());
  ASSERT_EQ(::kill(session_->pipewirePid(), SIGKILL), 0);
  ASSERT_TRUE(collector_.waitForStop(10s)) << "the stream ends when PipeWire goes";
  stream_->stop();
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_EQ(collector_.stops.size(), 1u);
}

TEST_F(PipeWireCaptureWaylandTest, TheCastStoppedEndsTheStreamOnce) {
  openPaintAndStart();
  ASSERT_TRUE(paintedSplit());
  cast_->stop();
  ASSERT_TRUE(collector_.waitForStop(10s)) << "the stream ends when its node goes";
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_EQ(collector_.stops.size(), 1u);
}

// A connection to the session's PipeWire daemon, as a portal hands one over.
int pipewireRemote(const MutterSession& session) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = session.runtimeDir() + "/pipewire-0";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Over a remote handed over, at whatever size the node offers.
TEST_F(PipeWireCaptureWaylandTest, AMonitorCastComesAtTheMonitorsOwnSize) {
  std::string why;
  auto mirror = MutterScreenCast::recordMonitor(session_->busAddress(), "Meta-0", 1, &why);
  ASSERT_TRUE(mirror) << why;
  painter_ = WaylandPainter::start(*session_, "Meta-0", &why);
  ASSERT_TRUE(painter_) << why;
  ASSERT_TRUE(painter_->paint("split ff0000 0000ff"));
  const int remote = pipewireRemote(*session_);
  ASSERT_GE(remote, 0);
  // Not through the process's runtime folder.
  test::ScopedEnv elsewhere("XDG_RUNTIME_DIR", "/nonexistent");
  stream_ = std::make_shared<PipeWireCaptureStream>(9, StreamConfiguration{}, PipeWireSource{mirror->node(), 0, 0, remote},
                                                    [] { return ScreenRect{0, 0, 1440, 900}; });
  collector_.attach(*stream_);
  ASSERT_EQ(stream_->start(queue_), std::nullopt);
  auto split = paintedSplit();
  ASSERT_TRUE(split);
  EXPECT_EQ(split->picture.width(), 1440);
  EXPECT_EQ(split->picture.height(), 900);
  stream_->stop();
}

// What a PipeWireStream hands on, read on PipeWire's thread, which the test
// can hold inside the callback as a busy consumer would be.
struct HeldPictures {
  struct Seen {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // width x height, packed
    std::vector<PixelRect> damage;
  };

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Seen> seen;
  bool hold = false;
  bool holding = false;

  void take(const pipewire::Picture& picture) {
    Seen s;
    s.width = picture.width;
    s.height = picture.height;
    s.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
      std::memcpy(s.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                  picture.data + static_cast<std::size_t>(y) * picture.stride,
                  static_cast<std::size_t>(picture.width) * 4);
    s.damage = picture.damage;
    std::unique_lock<std::mutex> guard(lock);
    seen.push_back(std::move(s));
    holding = hold;
    changed.notify_all();
    changed.wait_for(guard, 20s, [&] { return !hold; });
    holding = false;
  }

  template <class Done>
  bool await(Done done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return done(); });
  }
  void setHold(bool on) {
    std::lock_guard<std::mutex> guard(lock);
    hold = on;
    changed.notify_all();
  }
};

// The colour (RGB) of a pixel seen.
std::uint32_t rgbAt(const HeldPictures::Seen& s, int x, int y) {
  return s.pixels[static_cast<std::size_t>(y) * s.width + x] & 0xFFFFFF;
}

TEST_F(PipeWireCaptureWaylandTest, BuffersQueuedBehindABusyConsumerGoBackAtOnceWithTheirDamageCarriedOver) {
  pipewire::PipeWireStream stream;
  HeldPictures held;
  stream.onPicture = [&](const pipewire::Picture& picture) { held.take(picture); };
  pipewire::StreamRequest request;
  request.node = cast_->node();
  request.width = kWidth;
  request.height = kHeight;
  request.unpaceOnceMade = kMutterPacesVirtualCasts;
  ASSERT_EQ(stream.start(request), std::nullopt);
  connector_ = connectorWithMode(*session_, std::to_string(kWidth) + "x" + std::to_string(kHeight));
  ASSERT_FALSE(connector_.empty()) << session_->currentState();
  std::string why;
  painter_ = WaylandPainter::start(*session_, connector_, &why);
  ASSERT_TRUE(painter_) << why;

  // Rounds of: the consumer busy with one picture while five more changes
  // are painted, each a picture of its own; then free again.
  constexpr int kRounds = 3;
  const std::uint32_t colours[kRounds] = {0x00FF00, 0xFF00FF, 0x00FFFF};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string colour = [&] {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%06x", colours[round]);
      return std::string(hex);
    }();
    ASSERT_TRUE(painter_->paint("fill 000000"));
    ASSERT_TRUE(held.await([&] { return !held.seen.empty() && rgbAt(held.seen.back(), 10, 10) == 0; }))
        << "a black picture arrives";
    held.setHold(true);
    ASSERT_TRUE(painter_->paint("rect 10 600 40 40 " + colour));
    ASSERT_TRUE(held.await([&] { return held.holding; })) << "the consumer is busy";
    std::vector<PixelRect> painted;
    for (int i = 1; i <= 5; ++i) {
      painted.push_back(PixelRect{200 * i, 100, 40, 40});
      ASSERT_TRUE(painter_->paint("rect " + std::to_string(200 * i) + " 100 40 40 " + colour));
    }
    const std::size_t before = held.seen.size();
    const std::uint64_t passedBefore = stream.passedOver();
    held.setHold(false);
    ASSERT_TRUE(held.await([&] { return held.seen.size() > before; }));
    // mutter drops a picture it has no buffer for while the consumer is held
    // busy, and after it PipeWire 0.3.65 hands the buffers back to mutter one
    // a cycle, so a single later change may find none free either (this
    // consumer is held on purpose; the program's never is): small changes
    // elsewhere until every change painted meanwhile shows.
    bool shown = false;
    for (int nudge = 0; nudge < 40 && !shown; ++nudge) {
      ASSERT_TRUE(painter_->paint("rect 1200 " + std::to_string(900 + nudge % 2 * 50) + " 40 40 " + colour));
      shown = held.await([&] {
        for (const PixelRect& r : painted)
          if (rgbAt(held.seen.back(), r.x + 20, r.y + 20) != colours[round]) return false;
        return true;
      }, 1s);
    }
    ASSERT_TRUE(shown) << "changes painted while the consumer was busy arrive";
    // PipeWire 1.4 with mutter 48 hands the consumer one buffer at a time
    // (its buffers are processed on the consumer's own thread): nothing
    // queues up behind a busy one there, and what holds is that the changes
    // arrive. Where buffers queue up, they go back with their damage.
    if (stream.mostWaiting() < 2) continue;
    // Buffers went back: this round, too, some queued up behind the busy one.
    EXPECT_GT(stream.passedOver(), passedBefore) << "no buffer queued up behind the busy consumer";
    std::lock_guard<std::mutex> guard(held.lock);
    // Where the compositor gives damage (mutter 48 does, in its desktop's
    // coordinates; the monitor sits right of the main one), the damage of
    // the pictures passed over is in the one handed on.
    const auto& first = held.seen[before];
    const auto damage = pipewire::damageInPicture(first.damage, kWidth, kHeight, pipewire::StreamPlace{1440, 0});
    if (!damage) continue;
    ChangedRegion region = ChangedRegion::nothing();
    for (const PixelRect& r : *damage) region.add(r);
    for (const PixelRect& r : painted) {
      if (rgbAt(first, r.x + 20, r.y + 20) != colours[round]) continue;  // it came in a later picture
      EXPECT_TRUE(region.covers(r.x + 20, r.y + 20)) << "the damage of a picture passed over was lost: " << r;
    }
  }
  stream.stop();
}

TEST(PipeWireCaptureWithoutDaemonWaylandTest, NoPipeWireIsAnErrorAtOnce) {
  test::TempDir runtime;
  test::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  test::ScopedEnv remote("PIPEWIRE_REMOTE", nullptr);
  auto stream = std::make_shared<PipeWireCaptureStream>(1, StreamConfiguration{}, PipeWireSource{42, 0, 0},
                                                        [] { return ScreenRect{}; });
  EXPECT_NE(stream->open(), std::nullopt);
  EXPECT_NE(stream->start(std::make_shared<SerialQueue>("Mirava.capture.none")), std::nullopt);
  stream->stop();
}

}  // namespace
}  // namespace mirava
