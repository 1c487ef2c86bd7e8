// The browser capture on the dummy Xorg: a known colour on the main display
// arrives in the frame store as a JPEG of the fitted size and that colour,
// without waiting for the screen to change.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <chrono>
#include <thread>
#include <vector>

#include "browser/BrowserCapture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "support/xorg/XServerFixture.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// Rows lie packed without padding, three bytes a pixel. In a picture 1536 wide, pixel (10, 10)
// starts at byte (10 * 1536 + 10) * 3 = 46110. at() checks no bounds, so the size has to be
// checked first.
struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const JpegBytes& jpeg) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  // The header comes first because the buffer is sized from it. If it cannot be read, rgb stays
  // empty and at() must not be called.
  if (tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &out.width, &out.height, &subsampling, &colorspace) == 0) {
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    tjDecompress2(handle, jpeg->data(), jpeg->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0);
  }
  tjDestroy(handle);
  return out;
}

class BrowserCaptureX11Test : public test::XServerFixture {
 protected:
  void SetUp() override {
    XServerFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be looked
    // up here before going on.
    if (HasFatalFailure()) return;
    setMainQueue(main);
    UserDefaults::setStandard(std::make_shared<MemoryDefaults>());
  }
  void TearDown() override {
    setMainQueue(nullptr);
    UserDefaults::setStandard(nullptr);
    XServerFixture::TearDown();
  }

  // Runs the main queue (and its fake clock) until the store holds a picture.
  JpegBytes waitForPicture(BrowserCapture& capture, double seconds = 10) {
    // The deadline runs on the real clock, while each round moves the queue's clock by 0.05 s and
    // sleeps 10 ms. Timers on the queue thus run up to five times faster than real time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      main->advance(0.05);
      if (auto jpeg = store->snapshot(false).jpeg) return jpeg;
      // An error ends the wait early; the caller prints its text.
      if (capture.errorMessage()) return nullptr;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }

  std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>();
  std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();
};

TEST_F(BrowserCaptureX11Test, MainDisplayArrivesAsAJpegOfItsColour) {
  painter().fill(0, 0, 1440, 900, 0x3366CC);
  // The last pixel of the 1440 x 900 screen, away from the points sampled below, so a pointer
  // drawn into the picture would not change them.
  painter().warpPointer(1439, 899);
  painter().sync();
  const std::uint32_t mainID = ExtendedDesktop::mainDisplayID();
  ASSERT_NE(mainID, 0u);

  BrowserCapture capture(store);
  main->async([&] { capture.select(BrowserCapture::Target{1, mainID, StreamResolution::hd}); });
  const JpegBytes jpeg = waitForPicture(capture);
  ASSERT_TRUE(jpeg) << capture.errorMessage().value_or("no picture");
  EXPECT_EQ(capture.current(), (BrowserCapture::Target{1, mainID, StreamResolution::hd}));
  // 1440 x 900 grown by 16/15 on both sides: 1536 x 960, still 8:5.
  EXPECT_EQ(store->streamSize(), (FrameStore::Size{1536, 960}));

  const Decoded picture = decode(jpeg);
  ASSERT_EQ(picture.width, 1536);
  ASSERT_EQ(picture.height, 960);
  for (const auto& [x, y] : {std::pair{768, 480}, std::pair{10, 10}, std::pair{1500, 20}}) {
    const auto rgb = picture.at(x, y);
    // JPEG is lossy, so each channel may be off by up to 6.
    EXPECT_NEAR(rgb[0], 0x33, 6) << x << "," << y;
    EXPECT_NEAR(rgb[1], 0x66, 6) << x << "," << y;
    EXPECT_NEAR(rgb[2], 0xCC, 6) << x << "," << y;
  }

  // Deselecting also runs on the main queue, so nothing is cleared before runPending. A display ID
  // of 0 in the store then stands for no source.
  main->async([&] { capture.select(std::nullopt); });
  main->runPending();
  EXPECT_EQ(capture.current(), std::nullopt);
  EXPECT_EQ(store->snapshot(false).displayID, 0u);
}

TEST_F(BrowserCaptureX11Test, MissingDisplayFailsWithTheMainDisplayText) {
  BrowserCapture capture(store);
  main->async([&] { capture.select(BrowserCapture::Target{1, 0xdead, StreamResolution::hd}); });
  // One run of the queue is enough: the failure is reported without the clock moving on.
  main->runPending();
  EXPECT_EQ(capture.errorMessage(), "The main display is unavailable. Try again in a moment.");
}

}  // namespace
}  // namespace mirava
