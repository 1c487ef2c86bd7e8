// The X capture stream on the dummy Xorg: known colours drawn on a virtual
// display arrive as BGRA pictures of the configured size; unchanged screens
// give one idle frame and then nothing runs; changes are read from the X
// events, at most one picture per interval, and the picture kept up to date
// from damaged rectangles is the screen's; a removed display ends the stream
// once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/VirtualDisplay.h"
#include "screens/ExtendedDesktop.h"
#include "screens/systems/X11CaptureStream.h"
#include "support/screens/ScreenChecks.h"
#include "support/xorg/PointerDriver.h"
#include "support/xorg/XServerFixture.h"

// Last, and without the macros that clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

namespace mirava {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Frames and stop messages as they arrive on the capture queue, with the
// stream's wake counts at that moment.
struct Collector {
  struct Arrival {
    CapturedFrame frame;
    X11CaptureStream::Wakes wakes;
    SteadyClock::time_point at;
  };

  std::mutex lock;
  std::condition_variable arrived;
  std::deque<Arrival> frames;
  std::vector<std::string> stops;
  // The newest complete picture when asked to keep it (it holds a frame of
  // the stream's pool), and when each complete picture came.
  bool keepLatest = false;
  CapturedFrame latest;
  std::vector<SteadyClock::time_point> pictureTimes;
  // The wake counts when the frame next() returned last arrived.
  X11CaptureStream::Wakes lastWakes;

  void attach(CaptureStream& stream) {
    auto* x11 = dynamic_cast<X11CaptureStream*>(&stream);
    stream.onFrame = [this, x11](const CapturedFrame& f) {
      std::lock_guard<std::mutex> guard(lock);
      Arrival arrival{f, x11 ? x11->wakes() : X11CaptureStream::Wakes{}, SteadyClock::now()};
      // Keeping the newest alone lets the others go back to the pool at once.
      if (keepLatest) arrival.frame.picture = PixelFrame();
      frames.push_back(std::move(arrival));
      if (f.status == FrameStatus::complete) {
        if (keepLatest) latest = f;
        pictureTimes.push_back(SteadyClock::now());
      }
      arrived.notify_all();
    };
    stream.onStop = [this](const std::string& message) {
      std::lock_guard<std::mutex> guard(lock);
      stops.push_back(message);
      arrived.notify_all();
    };
  }

  // The next frame of that status, dropping others before it.
  std::optional<CapturedFrame> next(FrameStatus status, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> guard(lock);
    auto deadline = SteadyClock::now() + limit;
    while (true) {
      while (!frames.empty()) {
        Arrival a = frames.front();
        frames.pop_front();
        if (a.frame.status == status) {
          lastWakes = a.wakes;
          return a.frame;
        }
      }
      if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  void clear() {
    std::lock_guard<std::mutex> guard(lock);
    frames.clear();
  }

  bool waitForStop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return !stops.empty(); });
  }

  // Waits until the newest complete picture satisfies `done`.
  template <class Done>
  bool waitForLatest(Done done, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return !latest.picture.empty() && done(latest); });
  }
};

using test::kBlue;
using test::kGreen;
using test::kRed;
using test::near;
using test::pixel;

class CaptureStreamX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto result = ExtendedDesktop::createSized("capture", 1, 640, 480, {1440, 0});
    ASSERT_TRUE(std::holds_alternative<VDHandle>(result));
    handle_ = std::get<VDHandle>(result);
    queue_ = std::make_shared<SerialQueue>("Mirava.capture.test");
    // Keep the pointer off the display unless a test moves it there.
    painter().warpPointer(10, 10);
  }
  void TearDown() override {
    handle_ = VDHandle();
    queue_.reset();
    XServerFixture::TearDown();
  }

  std::shared_ptr<CaptureStream> start(int width, int height, FloatRect source = {}) {
    auto stream = ExtendedDesktop::stream(CapturableDisplay{handle_.displayID, 640, 480}, width, height, source);
    collector_.attach(*stream);
    EXPECT_EQ(stream->start(queue_), std::nullopt);
    return stream;
  }

  VDHandle handle_;
  std::shared_ptr<SerialQueue> queue_;
  Collector collector_;
};

TEST_F(CaptureStreamX11Test, DrawnColoursArriveScaledAndIdleWhenUnchanged) {
  auto window = painter().fill(1440, 0, 640, 480, 0xFF0000);
  auto stream = start(320, 240);
  auto first = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->picture.width(), 320);
  EXPECT_EQ(first->picture.height(), 240);
  EXPECT_EQ(first->screenRect, (ScreenRect{1440, 0, 640, 480}));
  EXPECT_EQ(pixel(first->picture, 160, 120), kRed);
  EXPECT_EQ(pixel(first->picture, 0, 0), kRed);
  EXPECT_EQ(pixel(first->picture, 319, 239), kRed);

  // Nothing drawn: one idle frame, no picture, and then quiet.
  auto idle = collector_.next(FrameStatus::idle);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->picture.empty());
  EXPECT_FALSE(collector_.next(FrameStatus::complete, 300ms));

  painter().recolor(window, 0x0000FF);
  auto blue = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(blue);
  EXPECT_EQ(pixel(blue->picture, 160, 120), kBlue);

  // Drawing elsewhere on the screen is no change of this display.
  collector_.next(FrameStatus::idle);
  painter().fill(0, 0, 200, 200, 0x00FF00);
  EXPECT_FALSE(collector_.next(FrameStatus::complete, 300ms));

  stream->stop();
  painter().recolor(window, 0xFF0000);
  std::this_thread::sleep_for(150ms);
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_TRUE(collector_.frames.empty() || collector_.frames.back().frame.status == FrameStatus::idle);
  EXPECT_TRUE(collector_.stops.empty());
}

TEST_F(CaptureStreamX11Test, ASourceRectangleCropsAndTheConfigurationCanChange) {
  painter().fill(1440, 0, 320, 480, 0xFF0000);
  painter().fill(1760, 0, 320, 480, 0x00FF00);
  auto stream = start(160, 240, FloatRect{320, 0, 320, 480});
  auto right = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(right);
  EXPECT_EQ(pixel(right->picture, 0, 0), kGreen);
  EXPECT_EQ(pixel(right->picture, 159, 239), kGreen);

  StreamConfiguration config = stream->configuration();
  config.sourceRect = FloatRect{0, 0, 320, 480};
  config.width = 320;
  config.height = 480;
  stream->updateConfiguration(config);
  auto left = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->picture.width(), 320);
  EXPECT_EQ(pixel(left->picture, 10, 10), kRed);
  EXPECT_EQ(pixel(left->picture, 319, 479), kRed);
  stream->stop();
}

// Xorg keeps the pointer inside the outputs' areas (a monitor of our own has
// none), so the cursor is checked on the main display.
TEST_F(CaptureStreamX11Test, TheCursorIsDrawnAndItsMovesCount) {
  painter().fill(0, 0, 1440, 900, 0xFF0000);
  auto stream = ExtendedDesktop::stream(CapturableDisplay{ExtendedDesktop::mainDisplayID(), 1440, 900}, 1440, 900);
  collector_.attach(*stream);
  ASSERT_EQ(stream->start(queue_), std::nullopt);
  auto first = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->screenRect, (ScreenRect{0, 0, 1440, 900}));
  ASSERT_TRUE(collector_.next(FrameStatus::idle));
  painter().warpPointer(720, 450);
  auto moved = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(moved) << "a pointer move over the display is a new picture";
  int notRed = 0;
  for (int y = 420; y < 480; ++y)
    for (int x = 690; x < 750; ++x) notRed += pixel(moved->picture, x, y) != kRed;
  EXPECT_GT(notRed, 0) << "the cursor is drawn into the picture";
  EXPECT_EQ(pixel(moved->picture, 100, 100), kRed);

  // Without the cursor, the same spot stays red.
  StreamConfiguration config = stream->configuration();
  config.showsCursor = false;
  stream->updateConfiguration(config);
  auto plain = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(plain);
  for (int y = 420; y < 480; ++y)
    for (int x = 690; x < 750; ++x) ASSERT_EQ(pixel(plain->picture, x, y), kRed) << x << "," << y;
  stream->stop();
}

TEST_F(CaptureStreamX11Test, HeldPicturesHoldBackGrabsUpToTheQueueDepth) {
  auto window = painter().fill(1440, 0, 640, 480, 0xFF0000);
  auto stream = ExtendedDesktop::stream(CapturableDisplay{handle_.displayID, 640, 480}, 64, 48);
  StreamConfiguration config = stream->configuration();
  config.queueDepth = 1;
  stream->updateConfiguration(config);
  collector_.attach(*stream);
  ASSERT_EQ(stream->start(queue_), std::nullopt);
  auto held = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(held);
  EXPECT_EQ(pixel(held->picture, 0, 0), kRed);
  // With the one picture still held (here and in the collector), a change waits...
  painter().recolor(window, 0x0000FF);
  EXPECT_FALSE(collector_.next(FrameStatus::complete, 300ms));
  // ...and is delivered once the picture is let go.
  held.reset();
  {
    std::lock_guard<std::mutex> guard(collector_.lock);
    collector_.frames.clear();
  }
  auto after = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(after);
  EXPECT_EQ(pixel(after->picture, 0, 0), kBlue);
  stream->stop();
}

TEST_F(CaptureStreamX11Test, ARemovedDisplayEndsTheStreamOnce) {
  auto stream = start(320, 240);
  ASSERT_TRUE(collector_.next(FrameStatus::complete));
  handle_ = VDHandle();
  ASSERT_TRUE(collector_.waitForStop(3000ms));
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> guard(collector_.lock);
  ASSERT_EQ(collector_.stops.size(), 1u);
  EXPECT_EQ(collector_.stops[0], "The selected display is unavailable. Try again in a moment.");
}

// A move deletes the monitor and sets it again. A pointer moving once a
// millisecond wakes the stream many times in that gap; the display is still
// not lost, and the stream follows it to its new place.
TEST_F(CaptureStreamX11Test, AMovedDisplayStreamsOnWhileThePointerRaces) {
  auto stream = start(320, 240);
  auto* x11 = dynamic_cast<X11CaptureStream*>(stream.get());
  ASSERT_TRUE(x11);
  ASSERT_TRUE(collector_.next(FrameStatus::complete));
  auto driver = test::PointerDriver::start(display(), 20, 1400, 450);
  ASSERT_TRUE(driver);
  // The stream hears the pointer before the moves begin.
  const auto heard = x11->wakes().events;
  const auto deadline = SteadyClock::now() + 10s;
  while (x11->wakes().events < heard + 20 && SteadyClock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(x11->wakes().events, heard + 20);

  const DisplayOrigin places[] = {{1640, 120}, {1440, 0}, {1440, 420}, {-640, 0}, {1440, 0}, {0, 900}, {1700, 300}};
  {
    // Only the newest picture is held, so that the pool never runs dry meanwhile.
    std::lock_guard<std::mutex> guard(collector_.lock);
    collector_.keepLatest = true;
    collector_.frames.clear();
  }
  for (int round = 0; round < 4; ++round) {
    for (DisplayOrigin place : places) ASSERT_TRUE(ExtendedDesktop::move(handle_.displayID, place));
  }
  // The last place lies right of the main display, which stays at X's (0, 0).
  const ScreenRect last = ExtendedDesktop::rect(handle_.displayID);
  painter().fill(static_cast<int>(last.x), static_cast<int>(last.y), 640, 480, 0x0000FF);
  painter().sync();
  const bool blue = collector_.waitForLatest(
      [&](const CapturedFrame& f) { return pixel(f.picture, 160, 120) == kBlue && f.screenRect == last; }, 20000ms);
  driver.reset();
  {
    std::lock_guard<std::mutex> guard(collector_.lock);
    ASSERT_TRUE(collector_.stops.empty()) << collector_.stops.front();
  }
  EXPECT_TRUE(blue) << "pictures of the display at its new place";
  stream->stop();
}

TEST_F(CaptureStreamX11Test, AStreamOfAnUnknownDisplayEndsAndStartsOnce) {
  auto stream = ExtendedDesktop::stream(CapturableDisplay{777777, 640, 480}, 320, 240);
  collector_.attach(*stream);
  ASSERT_EQ(stream->start(queue_), std::nullopt);
  EXPECT_NE(stream->start(queue_), std::nullopt) << "a stream starts once";
  ASSERT_TRUE(collector_.waitForStop(3000ms));
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_TRUE(collector_.frames.empty());
}

// Nothing seen for `length`: no frame arrived and the stream did not run.
bool quietFor(Collector& collector, const X11CaptureStream& stream, std::chrono::milliseconds length) {
  const auto before = stream.wakes().total();
  std::this_thread::sleep_for(length);
  std::lock_guard<std::mutex> guard(collector.lock);
  return collector.frames.empty() && stream.wakes().total() == before;
}

TEST_F(CaptureStreamX11Test, AQuietDisplayGivesOneIdleFrameThenSleepsUntilAnEventBringsTheChange) {
  auto window = painter().fill(1440, 0, 640, 480, 0xFF0000);
  auto stream = start(320, 240);
  auto* x11 = dynamic_cast<X11CaptureStream*>(stream.get());
  ASSERT_TRUE(x11);
  ASSERT_TRUE(collector_.next(FrameStatus::complete));
  ASSERT_TRUE(collector_.next(FrameStatus::idle));
  const X11CaptureStream::Wakes quiet = x11->wakes();
  EXPECT_TRUE(quietFor(collector_, *x11, 600ms)) << "nothing runs while nothing changes";

  painter().recolor(window, 0x0000FF);
  auto blue = collector_.next(FrameStatus::complete);
  ASSERT_TRUE(blue);
  EXPECT_EQ(pixel(blue->picture, 160, 120), kBlue);
  const X11CaptureStream::Wakes seen = collector_.lastWakes;
  EXPECT_GT(seen.events, quiet.events);
  EXPECT_EQ(seen.timer, quiet.timer) << "the change was read when its event came, not on a timer";
  EXPECT_EQ(seen.posted, quiet.posted);

  // Drawing elsewhere wakes the stream but sends nothing; then quiet again.
  ASSERT_TRUE(collector_.next(FrameStatus::idle));
  painter().fill(0, 0, 200, 200, 0x00FF00);
  painter().sync();
  EXPECT_FALSE(collector_.next(FrameStatus::complete, 300ms));
  EXPECT_TRUE(quietFor(collector_, *x11, 400ms));
  stream->stop();
}

TEST_F(CaptureStreamX11Test, AChangeSixtyTimesASecondGivesAtMostThirtyPicturesASecond) {
  auto window = painter().fill(1440, 0, 640, 480, 0xFF0000);
  auto stream = start(320, 240);
  ASSERT_TRUE(collector_.next(FrameStatus::complete));
  const auto from = SteadyClock::now();
  auto next = from;
  for (int step = 0; step < 90; ++step) {
    painter().recolor(window, step % 2 ? 0x0000FF : 0xFF0000);
    painter().sync();
    next += 16667us;
    std::this_thread::sleep_until(next);
  }
  const auto until = SteadyClock::now();
  stream->stop();
  std::lock_guard<std::mutex> guard(collector_.lock);
  int pictures = 0;
  for (auto at : collector_.pictureTimes) pictures += at > from && at <= until;
  const double seconds = std::chrono::duration<double>(until - from).count();
  EXPECT_LE(pictures, static_cast<int>(seconds * 30) + 1) << "over " << seconds << " s";
  EXPECT_GE(pictures, 2) << "the changes were streamed";
}

// The screen's pixels, opaque BGRA, read by a client of the test's own.
PixelFrame readScreen(const std::string& display, int x, int y, int width, int height) {
  PixelFrame frame = PixelFrame::allocate(width, height);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {};
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  for (int row = 0; image && row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      auto value = static_cast<std::uint32_t>(XGetPixel(image, col, row)) | 0xFF000000u;
      std::memcpy(frame.mutableRow(row) + col * 4, &value, 4);
    }
  }
  if (image) XDestroyImage(image);
  XCloseDisplay(d);
  return image ? frame : PixelFrame();
}

// Pixels that differ; all of them when the sizes differ.
std::size_t differing(const PixelFrame& a, const PixelFrame& b, std::string* first = nullptr) {
  if (a.width() != b.width() || a.height() != b.height()) return SIZE_MAX;
  std::size_t count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (pixel(a, x, y) == pixel(b, x, y)) continue;
      if (count++ == 0 && first) *first = std::to_string(x) + "," + std::to_string(y);
    }
  }
  return count;
}

struct ContentCase {
  const char* name;
  int width;
  int height;
  FloatRect source;
};
std::ostream& operator<<(std::ostream& out, const ContentCase& c) { return out << c.name; }

class CaptureContentX11Test : public CaptureStreamX11Test, public ::testing::WithParamInterface<ContentCase> {};

// Small drawings and cursor moves, some read one by one and some together,
// leave the kept picture exactly what a full read of the screen gives; where
// the cursor was shows the screen again.
TEST_P(CaptureContentX11Test, AfterSmallChangesAndCursorMovesThePictureIsTheScreen) {
  const ContentCase& c = GetParam();
  painter().fill(1440, 0, 640, 480, 0x3050A0);
  collector_.keepLatest = true;
  auto stream = start(c.width, c.height, c.source);
  ASSERT_TRUE(collector_.next(FrameStatus::complete));
  std::vector<unsigned long> marks;
  for (int step = 0; step < 12; ++step) {
    if (step % 3 == 2) {
      painter().recolor(marks[static_cast<std::size_t>(step / 3)], 0xF0F0F0);
    } else {
      marks.push_back(painter().fill(1440 + (step * 97) % 600, (step * 61) % 450, 24 + step, 14,
                                     0x101010u * static_cast<std::uint32_t>(step + 1)));
    }
    const std::pair<int, int> cursor{1440 + (step * 53) % 640, (step * 37) % 480};
    painter().warpPointer(cursor.first, cursor.second);
    ASSERT_EQ(painter().pointer(), cursor) << "the pointer enters the virtual display";
    // Some changes are read one by one, others together (the crop may see none).
    if (step % 2 == 0) collector_.next(FrameStatus::complete, 300ms);
  }
  // The pointer leaves the display.
  painter().warpPointer(10, 10);
  painter().sync();

  const int areaX = 1440 + static_cast<int>(c.source.x);
  const int areaY = static_cast<int>(c.source.y);
  const int areaWidth = c.source.isEmpty() ? 640 : static_cast<int>(c.source.width);
  const int areaHeight = c.source.isEmpty() ? 480 : static_cast<int>(c.source.height);
  PixelFrame expected;
  if (c.width == areaWidth && c.height == areaHeight) {
    expected = readScreen(display(), areaX, areaY, areaWidth, areaHeight);
  } else {
    // Scaled: what a new stream reads and scales whole.
    auto fresh = ExtendedDesktop::stream(CapturableDisplay{handle_.displayID, 640, 480}, c.width, c.height, c.source);
    Collector whole;
    whole.attach(*fresh);
    ASSERT_EQ(fresh->start(queue_), std::nullopt);
    auto first = whole.next(FrameStatus::complete);
    fresh->stop();
    ASSERT_TRUE(first);
    expected = first->picture;
  }
  ASSERT_FALSE(expected.empty());
  std::string where;
  bool same = collector_.waitForLatest([&](const CapturedFrame& f) { return differing(f.picture, expected) == 0; });
  // Stopped first: a frame being delivered waits for the collector's lock.
  stream->stop();
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_TRUE(same) << differing(collector_.latest.picture, expected, &where) << " pixels differ, first at " << where;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureContentX11Test,
                         ::testing::Values(ContentCase{"whole", 640, 480, {}}, ContentCase{"half", 320, 240, {}},
                                           ContentCase{"uneven", 500, 370, {}},
                                           ContentCase{"cropped", 400, 300, {100, 50, 400, 300}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureStreamX11Test, TheStandardConfiguration) {
  StreamConfiguration c = ExtendedDesktop::configuration(1024, 768);
  EXPECT_TRUE(c.sourceRect.isEmpty());
  EXPECT_EQ(c.width, 1024);
  EXPECT_EQ(c.height, 768);
  EXPECT_DOUBLE_EQ(c.minimumFrameInterval, 1.0 / 30);
  EXPECT_EQ(c.queueDepth, 3);
  EXPECT_TRUE(c.showsCursor);
  EXPECT_EQ(ExtendedDesktop::configuration(10, 10, FloatRect{1, 2, 3, 4}).sourceRect, (FloatRect{1, 2, 3, 4}));
}

}  // namespace
}  // namespace mirava

namespace mirava {
namespace {

// A server that goes away must not take the process with it: the stream ends
// by itself, handles and watchers let go quietly.
TEST(ServerLossX11Test, LosingTheServerEndsStreamsWithoutEndingTheProcess) {
  std::string why;
  auto server = test::XServer::start(test::XServer::Kind::dummy, &why);
  ASSERT_TRUE(server) << why;
  auto saved = x11::Connection::displayName();
  x11::Connection::setDisplayName(server->displayName());
  {
    auto queue = std::make_shared<SerialQueue>("Mirava.capture.loss");
    ManualQueue main;
    DisplayChangeMonitor changes(main);
    ASSERT_TRUE(changes.start());
    VDHandle handle = VDCreateVirtualDisplaySized("loss", 1, true, 640, 480);
    ASSERT_EQ(handle.statusCode, 0);
    auto stream = ExtendedDesktop::stream(CapturableDisplay{handle.displayID, 640, 480}, 320, 240);
    Collector collector;
    collector.attach(*stream);
    ASSERT_EQ(stream->start(queue), std::nullopt);
    ASSERT_TRUE(collector.next(FrameStatus::complete));

    server.reset();
    EXPECT_TRUE(collector.waitForStop(3000ms));
    // (Another test's server may take over the display number at once, so
    // nothing here asks that name again.)
    handle = VDHandle();
    changes.stop();
    stream.reset();
  }
  x11::Connection::setDisplayName(saved);
}

}  // namespace
}  // namespace mirava

namespace mirava {
namespace {

class XvfbCaptureX11Test : public test::XServerFixture {
 protected:
  test::XServer::Kind serverKind() const override { return test::XServer::Kind::xvfb; }
};

// Xvfb cannot grow, but its main display is captured for mirroring.
TEST_F(XvfbCaptureX11Test, TheMainDisplayIsCapturedForMirroring) {
  painter().fill(0, 0, 1440, 900, 0x00FF00);
  auto queue = std::make_shared<SerialQueue>("Mirava.capture.xvfb");
  FloatRect region{438.75, 0, 562.5, 900};
  auto stream = ExtendedDesktop::stream(CapturableDisplay{ExtendedDesktop::mainDisplayID(), 1440, 900}, 640, 1024, region);
  Collector collector;
  collector.attach(*stream);
  ASSERT_EQ(stream->start(queue), std::nullopt);
  auto frame = collector.next(FrameStatus::complete);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->picture.width(), 640);
  EXPECT_EQ(frame->picture.height(), 1024);
  // (The pointer sits in the middle of the screen.)
  EXPECT_TRUE(near(pixel(frame->picture, 40, 40), kGreen));
  EXPECT_TRUE(near(pixel(frame->picture, 600, 1000), kGreen));
  EXPECT_EQ(frame->screenRect, (ScreenRect{0, 0, 1440, 900}));
  stream->stop();
}

}  // namespace
}  // namespace mirava
