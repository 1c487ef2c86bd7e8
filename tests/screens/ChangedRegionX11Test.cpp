// What changed, from the X screen to the decoded picture, on the dummy Xorg:
// the capture announces every pixel in which a picture differs from the one
// before, and the encoder, coding only what the pipeline counted as changed
// since its last encoded picture, still gives the peer the display as a full
// read shows it: after typed glyphs, cursor moves, pictures held back while
// congested and a forced key frame. For a whole, a halved, an unevenly scaled
// and a cropped display.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/x11/ScreenGrabber.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenPipeline.h"
#include "support/peer/EncodedFrames.h"
#include "support/peer/H264Decoder.h"
#include "support/screens/ScreenX11Fixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// A virtual display of 640 x 480 at (1440, 0), or a part of the main display.
struct RegionCase {
  const char* name;
  bool mirror;
  int streamWidth;
  int streamHeight;
  FloatRect source;  // mirrors only
};
std::ostream& operator<<(std::ostream& out, const RegionCase& c) { return out << c.name; }

const RegionCase kCases[] = {
    {"whole", false, 640, 480, {}},
    {"half", false, 320, 240, {}},
    {"uneven", false, 446, 334, {}},
    {"cropped", true, 428, 300, {96, 60, 600, 420}},
};

// How far the peer's picture may stray from the display in any 16 x 16
// block: the encoder's and the colour conversion's usual error. A block left
// stale by a wrong hint is far above it.
constexpr double kUsualBlockError = 6.0;

constexpr std::uint32_t kPaper = 0xF4F4F0;
constexpr std::uint32_t kInk = 0x202024;

PixelFrame copyOf(const PixelFrame& frame) {
  PixelFrame copy = PixelFrame::allocate(frame.width(), frame.height());
  for (int y = 0; y < frame.height(); ++y) std::memcpy(copy.mutableRow(y), frame.row(y), frame.width() * 4u);
  return copy;
}

class ChangedRegionX11Test : public test::ScreenX11Fixture, public ::testing::WithParamInterface<RegionCase> {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    const RegionCase& c = GetParam();
    if (c.mirror) {
      const std::uint32_t id = ExtendedDesktop::mainDisplayID();
      const ScreenRect main = ExtendedDesktop::rect(id);
      ASSERT_GT(main.width, c.source.x + c.source.width);
      target_ = CapturableDisplay{id, static_cast<int>(main.width), static_cast<int>(main.height)};
      area_ = x11::Rect{static_cast<int>(c.source.x), static_cast<int>(c.source.y), static_cast<int>(c.source.width),
                        static_cast<int>(c.source.height)};
    } else {
      auto result = ExtendedDesktop::createSized("regions", 5, 640, 480, {1440, 0});
      ASSERT_TRUE(std::holds_alternative<VDHandle>(result));
      handle_ = std::get<VDHandle>(result);
      target_ = CapturableDisplay{handle_.displayID, 640, 480};
      area_ = x11::Rect{1440, 0, 640, 480};
    }
    painter().warpPointer(area_.x + area_.width + 40, 10);  // off the captured area at first
    painter().fill(area_.x, area_.y, area_.width, area_.height, kPaper);
    painter().fill(area_.x + 30, area_.y + 24, area_.width / 2, area_.height / 3, 0x5070A0);
    painter().sync();
  }

  void TearDown() override {
    if (pipeline_) pipeline_->stop();
    pipeline_.reset();
    handle_ = VDHandle();
    ScreenX11Fixture::TearDown();
  }

  // The display now, read whole by a capture of its own at the stream size.
  PixelFrame fullRead() {
    auto grabber = x11::ScreenGrabber::open();
    if (!grabber) return {};
    PixelFrame out = PixelFrame::allocate(GetParam().streamWidth, GetParam().streamHeight);
    ChangedRegion ignored;
    if (!grabber->grab(area_, true, out, ignored)) return {};
    return out;
  }

  // A row of glyphs typed one after the other, each drawn on its own.
  void type(int line, int count) {
    for (int i = 0; i < count; ++i) {
      const int x = area_.x + 40 + i * 11 + (i % 3);
      const int y = area_.y + area_.height / 2 + line * 19;
      painter().fill(x, y, 2 + (i % 4), 10, kInk);
      painter().sync();
    }
  }

  void startPipeline() {
    pipeline_ = ScreenPipeline::make("regions-" + std::string(GetParam().name));
    frames_.attach(pipeline_->encoder());
    pipeline_->isCongested = [this] { return congested_.load(); };
    const RegionCase& c = GetParam();
    std::optional<VDHandle> display;
    if (!c.mirror) display = handle_;
    ASSERT_EQ(pipeline_->start(display, target_, target_.width, target_.height, c.streamWidth, c.streamHeight,
                               c.mirror ? c.source : FloatRect{}),
              std::nullopt);
  }

  // Decodes what arrived since the last call, in order.
  void decodeNew() {
    auto frames = frames_.frames();
    for (; decoded_ < frames.size(); ++decoded_) {
      if (auto picture = decoder_.decode(frames[decoded_])) latest_ = picture->toBGRA();
    }
  }

  // Waits until the peer's newest picture is the display within the usual
  // error; says how far it still was when time ran out.
  ::testing::AssertionResult settles(const char* step) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    double error = 255;
    while (std::chrono::steady_clock::now() < deadline) {
      decodeNew();
      if (!latest_.empty()) {
        error = test::worstBlockError(latest_, fullRead());
        if (error <= kUsualBlockError) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "after " << step << " the peer's picture is off by " << error
                                         << " in its worst block (" << frames_.total() << " frames)";
  }

  VDHandle handle_;
  CapturableDisplay target_;
  x11::Rect area_;
  std::shared_ptr<ScreenPipeline> pipeline_;
  std::atomic<bool> congested_{false};
  test::EncodedFrames frames_;
  test::H264Decoder decoder_;
  std::size_t decoded_ = 0;
  PixelFrame latest_;
};

TEST_P(ChangedRegionX11Test, ThePeerSeesTheDisplayAfterEveryKindOfChange) {
  startPipeline();
  ASSERT_TRUE(settles("the start"));

  type(0, 30);
  ASSERT_TRUE(settles("typing"));

  const PixelFrame before = fullRead();
  for (int step = 0; step < 6; ++step) {
    const auto counted = pipeline_->frameCount();
    painter().warpPointer(area_.x + 60 + step * 37, area_.y + 40 + step * 29);
    painter().sync();
    // Each place is a picture of its own, as under a moving hand.
    ASSERT_TRUE(pump([&] { return pipeline_->frameCount() > counted; }));
  }
  ASSERT_GT(test::worstBlockError(before, fullRead()), kUsualBlockError) << "no cursor is drawn";
  ASSERT_TRUE(settles("cursor moves"));

  // Held back: each line is a picture of its own that waits for relief.
  congested_ = true;
  for (int line = 1; line <= 4; ++line) {
    const auto counted = pipeline_->frameCount();
    type(line, 8);
    ASSERT_TRUE(pump([&] { return pipeline_->frameCount() > counted; }));
  }
  const auto encoded = frames_.total();
  congested_ = false;
  pipeline_->encodeLatestIfPending();
  ASSERT_TRUE(frames_.waitFor(encoded + 1));
  ASSERT_TRUE(settles("pictures held back under congestion"));

  const auto beforeKey = frames_.total();
  pipeline_->resendKeyframe();
  ASSERT_TRUE(frames_.waitFor(beforeKey + 1));
  EXPECT_TRUE(frames_.frames().back().keyframe);
  type(5, 12);
  painter().warpPointer(area_.x + 20, area_.y + area_.height - 30);
  painter().sync();
  ASSERT_TRUE(settles("a forced key frame and more typing"));

  // Fewer than a key-frame interval: no periodic key frame hid a stale part.
  std::size_t keyframes = 0;
  for (const auto& frame : frames_.frames()) keyframes += frame.keyframe ? 1 : 0;
  EXPECT_LT(frames_.total(), static_cast<std::size_t>(H264Encoder::maxKeyFrameInterval));
  EXPECT_EQ(keyframes, 2u);
}

TEST_P(ChangedRegionX11Test, TheCaptureChangesNoPixelOutsideTheRegionItAnnounces) {
  const RegionCase& c = GetParam();
  // Stripes one pixel wide under the changes, so that a scaler that does not
  // treat a part as it treats the whole shows in the last picture.
  for (int i = 0; i < 160; ++i) {
    painter().fill(area_.x + 30 + i * 2, area_.y + 190, 1, 40, 0x102030u * static_cast<std::uint32_t>(i % 7 + 1));
  }
  painter().sync();
  auto stream = ExtendedDesktop::stream(target_, c.streamWidth, c.streamHeight, c.mirror ? c.source : FloatRect{});
  ASSERT_TRUE(stream);
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<PixelFrame, ChangedRegion>> pictures;
  stream->onFrame = [&](const CapturedFrame& frame) {
    if (frame.status != FrameStatus::complete) return;
    std::lock_guard<std::mutex> guard(lock);
    pictures.emplace_back(copyOf(frame.picture), frame.changed);
    arrived.notify_all();
  };
  auto queue = std::make_shared<SerialQueue>("Mirava.capture.regions");
  ASSERT_EQ(stream->start(queue), std::nullopt);
  auto waitForPictures = [&](std::size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, 10s, [&] { return pictures.size() >= count; });
  };
  ASSERT_TRUE(waitForPictures(1));

  // Each change is one picture: the next waits for the last to arrive.
  std::size_t expected = 1;
  auto change = [&](const std::function<void()>& draw) {
    draw();
    painter().sync();
    ASSERT_TRUE(waitForPictures(++expected));
  };
  for (int i = 0; i < 12; ++i) {
    change([&] { painter().fill(area_.x + 40 + i * 23, area_.y + 200 + (i % 3) * 7, 3 + i % 5, 11, kInk); });
  }
  for (int i = 0; i < 8; ++i) {
    change([&] { painter().warpPointer(area_.x + 50 + i * 41, area_.y + 60 + i * 33); });
  }
  // Off the area again: the cursor's old place alone changes.
  change([&] { painter().warpPointer(area_.x + area_.width + 40, 10); });
  change([&] {
    painter().fill(area_.x + 5, area_.y + 300, 7, 9, 0xC03030);
    painter().warpPointer(area_.x + 100, area_.y + 100);
  });
  stream->stop();

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_GE(pictures.size(), expected);
  EXPECT_TRUE(pictures[0].second.isEverything());
  std::size_t partial = 0;
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    const auto& [previous, unused] = pictures[i - 1];
    const auto& [picture, region] = pictures[i];
    if (!region.isEverything()) ++partial;
    int outside = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        if (std::memcmp(picture.row(y) + 4 * x, previous.row(y) + 4 * x, 4) != 0 && !region.covers(x, y)) ++outside;
      }
    }
    EXPECT_EQ(outside, 0) << "picture " << i;
  }
  // Every change after the first picture was announced as a part.
  EXPECT_EQ(partial, pictures.size() - 1);
  // Kept up to date part by part, the last picture is exactly what a full
  // read scales now.
  const PixelFrame whole = fullRead();
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(test::meanAbsoluteError(pictures.back().first, whole), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Displays, ChangedRegionX11Test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
