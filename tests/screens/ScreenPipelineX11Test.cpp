// The pipeline with the real X capture stream on the dummy Xorg: what is drawn
// on a virtual display comes out of the encoder and decodes to the same
// colours; a static display costs no pictures; a display that goes away ends
// the stream once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dispatch/ManualQueue.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenPipeline.h"
#include "support/peer/EncodedFrames.h"
#include "support/peer/H264Decoder.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// Mean B, G, R of the decoded picture's central quarter.
std::array<double, 3> centreColour(const test::DecodedPicture& picture) {
  PixelFrame bgra = picture.toBGRA();
  std::array<double, 3> sum{0, 0, 0};
  int n = 0;
  for (int y = bgra.height() / 4; y < bgra.height() * 3 / 4; ++y) {
    for (int x = bgra.width() / 4; x < bgra.width() * 3 / 4; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += bgra.row(y)[4 * x + c];
      ++n;
    }
  }
  for (auto& s : sum) s /= n;
  return sum;
}

bool near(const std::array<double, 3>& bgr, const std::array<double, 3>& expected) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(bgr[c] - expected[c]) > 8) return false;
  }
  return true;
}

class ScreenPipelineX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    if (HasFatalFailure()) return;
    setMainQueue(main_);
    auto result = ExtendedDesktop::createSized("pipeline", 3, 640, 480, {1440, 0});
    ASSERT_TRUE(std::holds_alternative<VDHandle>(result));
    handle_ = std::get<VDHandle>(result);
    painter().warpPointer(10, 10);  // keep the pointer off the display
    pipeline_ = ScreenPipeline::make("0123456789AB");
    frames_.attach(pipeline_->encoder());
    pipeline_->onStop = [this](const std::string& message) { stops_.push_back(message); };
  }
  void TearDown() override {
    if (pipeline_) pipeline_->stop();
    pipeline_.reset();
    handle_ = VDHandle();
    setMainQueue(nullptr);
    XServerFixture::TearDown();
  }

  void start() {
    const std::uint32_t id = handle_.displayID;
    ASSERT_EQ(pipeline_->start(handle_, CapturableDisplay{id, 640, 480}, 640, 480, 320, 240, {}), std::nullopt);
  }

  // Decodes every frame so far and returns the last picture.
  std::optional<test::DecodedPicture> lastPicture() {
    test::H264Decoder decoder;
    std::optional<test::DecodedPicture> last;
    for (const auto& frame : frames_.frames()) {
      auto picture = decoder.decode(frame);
      if (!picture) return std::nullopt;
      last = std::move(picture);
    }
    return last;
  }

  // Steps the main queue until `done` holds or time runs out.
  template <class Done>
  bool pumpMain(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main_->runPending();
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<ManualQueue> main_ = std::make_shared<ManualQueue>();
  VDHandle handle_;
  std::shared_ptr<ScreenPipeline> pipeline_;
  test::EncodedFrames frames_;
  std::vector<std::string> stops_;
};

TEST_F(ScreenPipelineX11Test, DrawingIsStreamedAndAStaticDisplayCostsNothing) {
  auto window = painter().fill(1440, 0, 640, 480, 0xFF0000);
  start();
  ASSERT_TRUE(frames_.waitFor(1));
  auto first = lastPicture();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 320);
  EXPECT_EQ(first->height, 240);
  EXPECT_TRUE(near(centreColour(*first), {0, 0, 255}));

  // A whole second of an unchanged display: no further picture is counted.
  const auto before = pipeline_->frameCount();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(pipeline_->frameCount(), before + 1);
  const std::size_t encoded = frames_.total();

  painter().recolor(window, 0x0000FF);
  ASSERT_TRUE(frames_.waitFor(encoded + 1));
  auto blue = lastPicture();
  ASSERT_TRUE(blue.has_value());
  EXPECT_TRUE(near(centreColour(*blue), {255, 0, 0}));
  EXPECT_TRUE(stops_.empty());
}

TEST_F(ScreenPipelineX11Test, AKeyFrameRequestOnAStaticDisplayResendsThePicture) {
  painter().fill(1440, 0, 640, 480, 0x00FF00);
  start();
  ASSERT_TRUE(frames_.waitFor(1));
  std::this_thread::sleep_for(200ms);
  const std::size_t encoded = frames_.total();
  pipeline_->resendKeyframe();
  ASSERT_TRUE(frames_.waitFor(encoded + 1));
  auto out = frames_.frames();
  EXPECT_TRUE(out.back().keyframe);
  test::H264Decoder decoder;
  auto picture = decoder.decode(out.back());  // decodes on its own
  ASSERT_TRUE(picture.has_value());
  EXPECT_TRUE(near(centreColour(*picture), {0, 255, 0}));
}

TEST_F(ScreenPipelineX11Test, ADisplayThatGoesAwayStopsTheStreamOnce) {
  start();
  ASSERT_TRUE(frames_.waitFor(1));
  painter().deleteMonitor(virtualDisplayMonitorName("pipeline", 3));
  painter().sync();
  ASSERT_TRUE(pumpMain([&] { return !stops_.empty(); }, 5s));
  pumpMain([] { return false; }, 300ms);
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_FALSE(stops_[0].empty());
}

}  // namespace
}  // namespace mirava
