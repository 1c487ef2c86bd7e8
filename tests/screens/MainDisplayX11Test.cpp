// Which display is the main one, on the dummy Xorg with and without a primary
// output: desktops that never set one list client-made monitors (our virtual
// displays among them) first, yet the main display stays the desktop's own
// monitor for creating, moving, mirroring and the browser viewer's target.

#include <gtest/gtest.h>

#include <ostream>

#include "platform/dispatch/ManualQueue.h"
#include "platform/x11/MonitorLayout.h"
#include "screens/ExtendedDesktop.h"
#include "screens/ScreenManager.h"
#include "screens/SystemScreenBackend.h"
#include "support/screens/ScreenChecks.h"
#include "support/screens/ScreenX11Fixture.h"
#include "support/screens/SessionParts.h"

namespace mirava {
namespace {

const std::string kKey = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kMirror = "BBBBBBBB-0000-4000-8000-000000000002";

struct Layout {
  const char* name;
  bool primary;
  friend std::ostream& operator<<(std::ostream& out, const Layout& l) { return out << l.name; }
};

class MainDisplayX11Test : public test::ScreenX11Fixture, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    ScreenX11Fixture::SetUp();
    if (HasFatalFailure()) return;
    if (!GetParam().primary) {
      ASSERT_TRUE(test::xrandr(display(), "--noprimary"));
    }
    backend_ = SystemScreenBackend::make(sink_);
  }
  void TearDown() override {
    backend_.reset();
    ScreenX11Fixture::TearDown();
  }

  // The id of the monitor whose xrandr name is `name`.
  std::uint32_t monitorID(const std::string& name) {
    auto connection = x11::Connection::shared();
    if (!connection) return 0;
    for (const auto& m : x11::MonitorLayout::monitors(*connection)) {
      if (m.name == name) return m.id;
    }
    return 0;
  }

  std::shared_ptr<test::StreamStandIn> sink_ = std::make_shared<test::StreamStandIn>();
  std::shared_ptr<SystemScreenBackend> backend_;
};

TEST_P(MainDisplayX11Test, TheDesktopsMonitorStaysMainBesideVirtualDisplays) {
  const std::uint32_t desktop = monitorID("DUMMY0");
  ASSERT_NE(desktop, 0u);
  EXPECT_EQ(ExtendedDesktop::mainDisplayID(), desktop);

  // Created at the asked origin, measured against the desktop.
  std::optional<DisplayResult<ScreenRect>> started;
  backend_->startExtended(kKey, "Mirava · iPad", ScreenManager::serial(kKey), 1024, 768, {1440, 66},
                          ScreenQuality::sd, [&](DisplayResult<ScreenRect> r) { started = std::move(r); });
  ASSERT_TRUE(pump([&] { return started.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<ScreenRect>(*started)) << std::get<DisplayFailure>(*started).message;
  EXPECT_EQ(std::get<ScreenRect>(*started), (ScreenRect{1440, 66, 1024, 768}));
  EXPECT_EQ(ExtendedDesktop::mainDisplayID(), desktop);
  EXPECT_EQ(ExtendedDesktop::rect(desktop), (ScreenRect{0, 0, 1440, 900}));

  // Left of the desktop: X shifts everything right, the desktop stays at (0, 0).
  std::optional<std::optional<ScreenRect>> moved;
  backend_->move(kKey, {-1024, 0}, [&](std::optional<ScreenRect> r) { moved = r; });
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, (ScreenRect{-1024, 0, 1024, 768}));
  EXPECT_EQ(ExtendedDesktop::mainDisplayID(), desktop);
  EXPECT_EQ(ExtendedDesktop::rect(desktop), (ScreenRect{0, 0, 1440, 900}));
  EXPECT_EQ(ExtendedDesktop::activeDisplayRects({}).front(), (ScreenRect{0, 0, 1440, 900}));

  // A mirror shows the desktop, not the iPad's display.
  painter().fill(1024, 0, 1440, 900, 0xFF0000);
  painter().fill(0, 0, 1024, 768, 0x00FF00);
  std::optional<std::optional<DisplayFailure>> mirrored;
  backend_->startMirror(kMirror, ScreenQuality::sd, ScreenOrientation::landscape,
                        [&](std::optional<DisplayFailure> f) { mirrored = std::move(f); });
  ASSERT_TRUE(pump([&] { return mirrored.has_value(); }));
  ASSERT_EQ(*mirrored, std::nullopt);
  ASSERT_TRUE(pump([&] {
    auto picture = test::lastPicture(sink_->frames(kMirror));
    return picture && picture->width == 1024 && picture->height == 640 && test::centreColour(*picture)[2] > 200;
  }));

  // The browser viewer captures the main display at the desktop's size.
  std::optional<DisplayResult<CapturableDisplay>> target;
  ExtendedDesktop::screen(
      ExtendedDesktop::mainDisplayID(), [&](DisplayResult<CapturableDisplay> r) { target = std::move(r); }, *main_);
  ASSERT_TRUE(pump([&] { return target.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<CapturableDisplay>(*target));
  EXPECT_EQ(std::get<CapturableDisplay>(*target), (CapturableDisplay{desktop, 1440, 900}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, MainDisplayX11Test,
                         ::testing::Values(Layout{"WithPrimary", true}, Layout{"WithoutPrimary", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirava
