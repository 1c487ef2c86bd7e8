// The X capture stream on the dummy Xorg: known colours drawn on a virtual
// display arrive as BGRA pictures of the configured size; unchanged screens
// give one idle frame; a removed display ends the stream once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/SerialQueue.h"
#include "screens/DisplayChangeMonitor.h"
#include "screens/VirtualDisplay.h"
#include "screens/ExtendedDesktop.h"
#include "screens/X11CaptureStream.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// Frames and stop messages as they arrive on the capture queue.
struct Collector {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<CapturedFrame> frames;
  std::vector<std::string> stops;

  void attach(CaptureStream& stream) {
    stream.onFrame = [this](const CapturedFrame& f) {
      std::lock_guard<std::mutex> guard(lock);
      frames.push_back(f);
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
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!frames.empty()) {
        CapturedFrame f = frames.front();
        frames.pop_front();
        if (f.status == status) return f;
      }
      if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  bool waitForStop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, limit, [&] { return !stops.empty(); });
  }
};

// Blue, green, red, alpha of one pixel.
std::array<int, 4> pixel(const PixelFrame& frame, int x, int y) {
  const std::uint8_t* p = frame.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Within the rounding of a scaler that does not map sizes evenly.
bool near(const std::array<int, 4>& a, const std::array<int, 4>& b) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > 3) return false;
  }
  return true;
}

constexpr std::array<int, 4> kRed{0, 0, 255, 255};
constexpr std::array<int, 4> kBlue{255, 0, 0, 255};
constexpr std::array<int, 4> kGreen{0, 255, 0, 255};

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
  EXPECT_TRUE(collector_.frames.empty() || collector_.frames.back().status == FrameStatus::idle);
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

TEST_F(CaptureStreamX11Test, AStreamOfAnUnknownDisplayEndsAndStartsOnce) {
  auto stream = ExtendedDesktop::stream(CapturableDisplay{777777, 640, 480}, 320, 240);
  collector_.attach(*stream);
  ASSERT_EQ(stream->start(queue_), std::nullopt);
  EXPECT_NE(stream->start(queue_), std::nullopt) << "a stream starts once";
  ASSERT_TRUE(collector_.waitForStop(3000ms));
  std::lock_guard<std::mutex> guard(collector_.lock);
  EXPECT_TRUE(collector_.frames.empty());
}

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
