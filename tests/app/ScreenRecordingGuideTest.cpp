// Where the permission guide attaches to the settings window, and how it
// follows, hides and closes, with the window source under the test's control.

#include "app/ScreenRecordingGuide.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "model/AppLanguage.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

// Checks where the guide sits on a settings window, first as plain arithmetic and then on the live
// widget. The table calls attachedFrame directly, with an empty `frame` where the guide must not
// attach. The fixture feeds the widget through callbacks, so a test moves the window by assigning
// a rectangle and asking for an update, and an empty one means that no settings window is in
// front.
struct FrameCase {
  const char* name;
  QRectF bounds;
  std::vector<QRectF> screens;
  std::optional<QRectF> frame;
};

TEST(ScreenRecordingGuideTest, AttachedFrame) {
  // The height matters for "under the panel edge": from 800 down only 70 are left, less than the
  // 60 + 24 needed.
  const QRectF left(0, 0, 1440, 870);
  // It begins where `left` ends, so a window from 1040 to 1840 has 400 on each and the first
  // screen wins.
  const QRectF right(1440, 0, 1920, 1080);
  // The panel is at most 496 wide and lies 12 inside the right and bottom edges of the window's
  // part on the chosen screen. A window ending at (900, 700) puts the panel's corner at (888,
  // 688), so it starts at (392, 628).
  const std::vector<FrameCase> cases = {
      {"inside one screen", {100, 100, 800, 600}, {left}, QRectF(888 - 496, 688 - 60, 496, 60)},
      {"narrow window", {100, 100, 400, 300}, {left}, QRectF(100 + 12, 400 - 12 - 60, 400 - 24, 60)},
      {"too narrow", {100, 100, 260 + 23, 600}, {left}, std::nullopt},
      {"too low", {100, 100, 800, 60 + 23}, {left}, std::nullopt},
      {"just fits", {100, 100, 260 + 24, 60 + 24}, {left}, QRectF(112, 112, 260, 60)},
      {"under the panel edge", {100, 800, 800, 400}, {left}, std::nullopt},
      {"larger part wins", {1000, 100, 1000, 600}, {left, right}, QRectF(2000 - 12 - 496, 700 - 12 - 60, 496, 60)},
      {"equal parts: first screen", {1040, 100, 800, 600}, {left, right}, QRectF(1440 - 12 - 376, 688 - 60, 376, 60)},
      {"no screens", {100, 100, 800, 600}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenRecordingGuide::attachedFrame(c.bounds, c.screens), c.frame) << c.name;
  }
}

class GuideTest : public ::testing::Test {
 protected:
  QApplication& application = test::qtTestApplication();  // before any widget
  test::MemoryDefaultsScope scope;
  std::optional<QRectF> settingsWindow;
  // Declared after `settingsWindow`, which its callback reads, so it is built later and destroyed
  // earlier.
  ScreenRecordingGuide guide{QStringLiteral("/usr/bin/mirava"), [this] { return settingsWindow; },
                             [] { return std::vector<QRectF>{{0, 0, 1440, 870}}; }};
};

TEST_F(GuideTest, FollowsTheSettingsWindowAndHidesWithoutIt) {
  EXPECT_FALSE(guide.isVisible());
  EXPECT_FALSE(guide.following());
  settingsWindow = QRectF(100, 100, 800, 600);
  guide.followSystemSettings();
  EXPECT_TRUE(guide.following());
  EXPECT_TRUE(guide.isVisible());
  EXPECT_EQ(guide.geometry(), QRect(392, 628, 496, 60));

  settingsWindow = QRectF(200, 100, 800, 600);
  guide.updateLocation();
  EXPECT_EQ(guide.geometry(), QRect(492, 628, 496, 60));
  EXPECT_EQ(guide.row()->geometry(), QRect(0, 0, 496, 60));

  settingsWindow.reset();  // another application in front
  guide.updateLocation();
  EXPECT_FALSE(guide.isVisible());
  // Hidden is not closed: the guide goes on following, so it can return with the window.
  EXPECT_TRUE(guide.following());

  settingsWindow = QRectF(100, 100, 800, 600);
  guide.followSystemSettings();  // no second timer, shown again
  EXPECT_TRUE(guide.isVisible());

  // Closing ends the following too, but it can be started again.
  guide.close();
  EXPECT_FALSE(guide.following());
  EXPECT_FALSE(guide.isVisible());
  guide.followSystemSettings();
  EXPECT_TRUE(guide.following());
  EXPECT_TRUE(guide.isVisible());
}

TEST_F(GuideTest, RowShowsTheApplicationAndKeepsTheHintAtTheRightEdge) {
  ScreenRecordingAppRow* row = guide.row();
  EXPECT_EQ(row->nameLabel()->text().toStdString(), "Mirava");
  EXPECT_EQ(row->hintLabel()->text().toStdString(), "Drag to the list above");
  EXPECT_EQ(row->accessibleName().toStdString(), "mirava");
  EXPECT_EQ(row->accessibleDescription().toStdString(),
            "Drag this app into the screen recording list. Then quit and reopen Mirava.");
  EXPECT_EQ(row->cursor().shape(), Qt::OpenHandCursor);
  EXPECT_EQ(row->nameLabel()->x(), 54);
  guide.show();  // a hidden widget hears of its new size only when shown
  row->resize(400, 60);
  // QRect::right() is one less than left plus width, hence the + 1.
  EXPECT_EQ(row->hintLabel()->geometry().right() + 1, 400 - 38);
  EXPECT_EQ(guide.windowTitle().toStdString(), "Screen Recording");
}

}  // namespace
}  // namespace mirava
