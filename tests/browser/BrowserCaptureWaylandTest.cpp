// The browser capture on GNOME's mutter without X: what a client paints on
// the main monitor arrives in the frame store as a JPEG of the fitted size and
// that colour, through a cast of that monitor.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <chrono>
#include <thread>
#include <vector>

#include "browser/BrowserCapture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

std::array<int, 3> rgbAt(const JpegBytes& jpeg, int x, int y, int& width, int& height) {
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> out{-1, -1, -1};
  if (tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colorspace) == 0) {
    rgb.resize(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle, jpeg->data(), jpeg->size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0 &&
        x < width && y < height) {
      const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      out = {p[0], p[1], p[2]};
    }
  }
  tjDestroy(handle);
  return out;
}

TEST(BrowserCaptureWaylandTest, TheMainMonitorArrivesAsAJpegOfItsColour) {
  std::string why;
  auto session = test::MutterSession::start(&why);
  ASSERT_TRUE(session) << why;
  test::MutterSession::Scope scope(*session);
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  UserDefaults::setStandard(std::make_shared<MemoryDefaults>());
  auto system = makeMutterDisplaySystem();
  setDisplaySystem(system);
  auto painter = test::WaylandPainter::start(*session, "Meta-0", &why);
  ASSERT_TRUE(painter) << why;
  ASSERT_TRUE(painter->paint("fill 3366cc"));
  ASSERT_TRUE(test::pumpUntil(*main, [&] { return system->mainDisplayID() != 0; }, 20s));
  const std::uint32_t mainID = system->mainDisplayID();

  auto store = std::make_shared<FrameStore>();
  {
    BrowserCapture capture(store);
    main->async([&] { capture.select(BrowserCapture::Target{1, mainID, StreamResolution::hd}); });
    // The newest picture, once it shows what was painted.
    auto painted = [&] {
      const JpegBytes jpeg = store->snapshot(false).jpeg;
      int width = 0, height = 0;
      return jpeg && std::abs(rgbAt(jpeg, 10, 10, width, height)[2] - 0xCC) <= 8;
    };
    ASSERT_TRUE(test::pumpUntil(*main, [&] { return painted() || capture.errorMessage(); }, 20s));
    ASSERT_FALSE(capture.errorMessage()) << *capture.errorMessage();
    const JpegBytes jpeg = store->snapshot(false).jpeg;
    EXPECT_EQ(store->streamSize(), (FrameStore::Size{1536, 960}));
    for (const auto& [x, y] : {std::pair{10, 10}, std::pair{1500, 20}, std::pair{100, 940}}) {
      int width = 0, height = 0;
      const auto rgb = rgbAt(jpeg, x, y, width, height);
      EXPECT_EQ(width, 1536);
      EXPECT_EQ(height, 960);
      EXPECT_NEAR(rgb[0], 0x33, 8) << x << "," << y;
      EXPECT_NEAR(rgb[1], 0x66, 8) << x << "," << y;
      EXPECT_NEAR(rgb[2], 0xCC, 8) << x << "," << y;
    }
    main->async([&] { capture.select(std::nullopt); });
    main->runPending();
  }
  painter.reset();
  setDisplaySystem(nullptr);
  system.reset();
  main->runPending();
  setMainQueue(nullptr);
  UserDefaults::setStandard(nullptr);
}

}  // namespace
}  // namespace mirava
