// The browser capture on GNOME's mutter without X and on sway: what a client
// paints on the main monitor arrives in the frame store as a JPEG of the
// fitted size and that colour, through a cast of that monitor (mutter) or
// wlr-screencopy (sway).
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <thread>
#include <vector>

#include "browser/BrowserCapture.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/ManualQueue.h"
#include "screens/DisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/systems/SwayDisplaySystem.h"
#include "support/screens/ScreenChecks.h"
#include "support/wayland/CastReference.h"
#include "support/wayland/MutterScreenCast.h"
#include "support/wayland/MutterSession.h"
#include "support/wayland/SwaySession.h"
#include "support/wayland/WaylandPainter.h"

namespace mirava {
namespace {

using namespace std::chrono_literals;

// The pixel at (x, y) of the picture; -1s where there is no picture or no such pixel.
std::array<int, 3> rgbAt(const JpegBytes& jpeg, int x, int y, int& width, int& height) {
  std::array<int, 3> out{-1, -1, -1};
  if (!jpeg || jpeg->empty()) return out;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  std::vector<std::uint8_t> rgb;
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

// Through the browser capture, the main display of `system` (painted
// 0x3366cc, 1440 x 900) arrives as a JPEG of the fitted size and that colour.
// Where the compositor's own cast of the monitor is at hand (`reference`),
// the program's picture is judged once that cast showed the paint: a loaded
// mutter at times shows a single paint late or not at all, and is then
// painted for again (`repaint`).
void expectMainArrivesAsJpeg(ManualQueue& main, DisplaySystem& system, test::CastReference* reference,
                             const std::function<bool()>& repaint) {
  ASSERT_TRUE(test::pumpUntil(main, [&] { return system.mainDisplayID() != 0; }, 20s));
  const std::uint32_t mainID = system.mainDisplayID();
  auto store = std::make_shared<FrameStore>();
  BrowserCapture capture(store);
  main.async([&] { capture.select(BrowserCapture::Target{1, mainID, StreamResolution::hd}); });
  // The newest picture, once it shows what was painted.
  auto painted = [&] {
    const JpegBytes jpeg = store->snapshot(false).jpeg;
    int width = 0, height = 0;
    return jpeg && std::abs(rgbAt(jpeg, 10, 10, width, height)[2] - 0xCC) <= 8;
  };
  if (reference) {
    bool shown = false;
    for (int paint = 0; paint < 3 && !shown; ++paint) {
      if (paint > 0 && !repaint()) break;
      shown = test::pumpUntil(main, [&] { return reference->shown().has_value(); }, 10s);
    }
    ASSERT_TRUE(shown) << "the compositor's own cast never showed the paint";
  }
  EXPECT_TRUE(test::pumpUntil(main, [&] { return painted() || capture.errorMessage(); }, 20s))
      << "the program's picture did not show what the compositor's own cast showed";
  EXPECT_FALSE(capture.errorMessage()) << *capture.errorMessage();
  const JpegBytes jpeg = store->snapshot(false).jpeg;
  ASSERT_TRUE(jpeg && !jpeg->empty()) << "no picture came";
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
  main.async([&] { capture.select(std::nullopt); });
  main.runPending();
}

template <class Session>
void expectTheMainDisplayAsJpeg(const Session& session, const std::vector<std::string>& environment,
                                const std::string& mainOutput, std::shared_ptr<DisplaySystem> (*make)()) {
  typename Session::Scope scope(session);
  auto main = std::make_shared<ManualQueue>();
  setMainQueue(main);
  UserDefaults::setStandard(std::make_shared<MemoryDefaults>());
  auto system = make();
  setDisplaySystem(system);
  std::string why;
  auto painter = test::WaylandPainter::start(environment, mainOutput, &why);
  EXPECT_TRUE(painter) << why;
  // mutter's own cast of the same monitor, beside the program's.
  std::unique_ptr<test::MutterScreenCast> cast;
  std::unique_ptr<test::CastReference> reference;
  if constexpr (std::is_same_v<Session, test::MutterSession>) {
    cast = test::MutterScreenCast::recordMonitor(session.busAddress(), mainOutput, 1, &why);
    ASSERT_TRUE(cast) << why;
    reference = std::make_unique<test::CastReference>();
    ASSERT_TRUE(reference->start(cast->node(), [](const pipewire::Picture& p) {
      return test::CastReference::rgbAt(p, 10, 10) == 0x3366CC;
    }));
  }
  const auto paint = [&] { return painter && painter->paint("fill 3366cc"); };
  if (paint()) expectMainArrivesAsJpeg(*main, *system, reference.get(), paint);
  reference.reset();
  cast.reset();
  painter.reset();
  setDisplaySystem(nullptr);
  system.reset();
  main->runPending();
  setMainQueue(nullptr);
  UserDefaults::setStandard(nullptr);
}

TEST(BrowserCaptureWaylandTest, TheMainMonitorArrivesAsAJpegOfItsColour) {
  std::string why;
  auto session = test::MutterSession::start(&why);
  ASSERT_TRUE(session) << why;
  expectTheMainDisplayAsJpeg(*session, session->environment(), "Meta-0", makeMutterDisplaySystem);
}

// On sway the same picture comes through wlr-screencopy.
TEST(BrowserCaptureWaylandTest, SwaysMainOutputArrivesAsAJpegOfItsColour) {
  std::string why;
  auto session = test::SwaySession::start({}, &why);
  ASSERT_TRUE(session) << why;
  expectTheMainDisplayAsJpeg(*session, session->environment(), "HEADLESS-1", [] {
    return makeSwayDisplaySystem(findSwaySocket(std::getenv("SWAYSOCK"), ""));
  });
}

}  // namespace
}  // namespace mirava
