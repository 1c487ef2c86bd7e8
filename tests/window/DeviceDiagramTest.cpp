/*
 * Draws a DeviceDiagram off screen and judges it by single pixels: alpha shows whether something
 * was painted, a colour test shows what. The pixel tests pick a widget size at which the scale is
 * 1, so design points, plus any centring offset, serve as pixel positions. Changing the design
 * layout therefore means changing the coordinates here. The last test only saves pictures for
 * viewing and checks that saving works.
 */
#include "window/DeviceDiagram.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <algorithm>

#include "MemoryDefaultsScope.h"
#include "QtTestApplication.h"
#include "model/AppLanguage.h"
#include "WidgetTestSupport.h"

namespace mirava {
namespace {

using test::isBluish;
using test::picture;

class DeviceDiagramTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the application object that Qt widgets need exists before a
  // diagram is built.
  void SetUp() override { test::qtTestApplication(); }

  test::MemoryDefaultsScope defaults_;
};

// Design point (565, 164) lies in the lower part of the tablet's sample window,
// below its rows; with the app mark it is wallpaper.
constexpr QPoint tabletWindowPoint{565, 164};

// Near white is enough, from 246 up in each channel, so slight tinting or edge smoothing does not
// fail a test.
bool isWindowWhite(QColor color) { return color.red() > 245 && color.green() > 245 && color.blue() > 245; }

TEST_F(DeviceDiagramTest, DesignBoxIsScaledUniformlyAndCentred) {
  DeviceDiagram diagram;
  auto placed = diagram.placement({650, 270});
  EXPECT_DOUBLE_EQ(placed.scale, 1);
  EXPECT_EQ(placed.origin, QPointF(0, 0));

  // The smaller ratio wins: 325 / 650 is 0.5 and 270 / 270 is 1. At 0.5 the design is 135 high,
  // and half of the 135 left over gives the 67.5 offset.
  placed = diagram.placement({325, 270});
  EXPECT_DOUBLE_EQ(placed.scale, 0.5);
  EXPECT_DOUBLE_EQ(placed.origin.x(), 0);
  EXPECT_DOUBLE_EQ(placed.origin.y(), 67.5);

  diagram.setRequesting(true);
  EXPECT_EQ(diagram.designSize(), QSizeF(650, 290));
  // Cleared first, so that the 290 height below comes from the arranged side alone.
  diagram.setRequesting(false);
  diagram.setArrangedSide(DockSide::left);
  EXPECT_EQ(diagram.designSize(), QSizeF(650, 290));
  diagram.setArrangedSide(std::nullopt);
  diagram.setTabletOnly(true);
  EXPECT_EQ(diagram.designSize(), QSizeF(270, 270));
  // The square of 270 already fills the height, so the scale stays 1 and the spare width of 380 is
  // split into 190 on each side.
  placed = diagram.placement({650, 270});
  EXPECT_DOUBLE_EQ(placed.scale, 1);
  EXPECT_DOUBLE_EQ(placed.origin.x(), 190);
}

TEST_F(DeviceDiagramTest, DefaultsAndCaptionFollowLanguage) {
  DeviceDiagram english;
  EXPECT_EQ(english.mode(), ConnectionMode::direct);
  EXPECT_FALSE(english.tabletOnly() || english.active() || english.hero() || english.requesting() ||
               english.mirroring());
  EXPECT_FALSE(english.arrangedSide());
  EXPECT_EQ(english.deviceCaption(), "Your iPad");
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  DeviceDiagram chinese;
  EXPECT_EQ(chinese.deviceCaption(), "你的 iPad");
}

TEST_F(DeviceDiagramTest, TabletOnlyDrawsNoLaptop) {
  DeviceDiagram diagram;
  diagram.resize(650, 270);
  diagram.setTabletOnly(true);
  QImage image = picture(diagram);
  EXPECT_EQ(qAlpha(image.pixel(120, 100)), 0) << "no laptop at the left";
  EXPECT_EQ(qAlpha(image.pixel(560, 100)), 0) << "nothing right of the tablet";
  // The 190 is the centring offset of the tablet-only layout, added to the design position; the
  // point read is (325, 123).
  EXPECT_GT(qAlpha(image.pixel(190 + 17 + 118, 36 + 87)), 200) << "the tablet at design x 17";

  diagram.setTabletOnly(false);
  image = picture(diagram);
  EXPECT_GT(qAlpha(image.pixel(120, 100)), 200);
}

TEST_F(DeviceDiagramTest, TabletScreenShowsSampleWindowOnlyWhenShowingSomething) {
  struct Case {
    const char* name;
    bool hero, active, requesting;
    bool sampleWindow;
  };
  const Case cases[] = {
      {"plain", false, false, false, false},
      {"active", false, true, false, true},
      {"hero", true, false, false, true},
      {"requesting", false, false, true, false},
  };
  for (const Case& c : cases) {
    DeviceDiagram diagram;
    // The height follows the design size, which is 290 while requesting. With 270 the scale would
    // drop below 1 and tabletWindowPoint would miss its spot.
    diagram.resize(650, c.requesting ? 290 : 270);
    diagram.setHero(c.hero);
    diagram.setActive(c.active);
    diagram.setRequesting(c.requesting);
    const QImage image = picture(diagram);
    EXPECT_EQ(isWindowWhite(image.pixelColor(tabletWindowPoint)), c.sampleWindow) << c.name;
  }
}

TEST_F(DeviceDiagramTest, LinkGlyphFollowsHeroRequestingAndMode) {
  // The hero arrow's shaft crosses (370, 116); the requesting link has dashes at 352...362.
  DeviceDiagram hero;
  hero.resize(650, 270);
  hero.setHero(true);
  EXPECT_TRUE(isBluish(picture(hero).pixelColor(370, 116)));

  DeviceDiagram requesting;
  requesting.resize(650, 290);
  requesting.setRequesting(true);
  const QImage asking = picture(requesting);
  int blueDashPixels = 0;
  // Covers 13 pixels, so fewer than 13 blue ones means at least one gap, and more than 2 means
  // some dash was drawn.
  for (int x = 351; x <= 363; ++x) blueDashPixels += isBluish(asking.pixelColor(x, 116)) ? 1 : 0;
  EXPECT_GT(blueDashPixels, 2);
  EXPECT_LT(blueDashPixels, 13) << "dashed, not solid";

  for (ConnectionMode mode : {ConnectionMode::direct, ConnectionMode::lan, ConnectionMode::usb}) {
    DeviceDiagram diagram;
    diagram.resize(650, 270);
    diagram.setMode(mode);
    const QImage image = picture(diagram);
    int blue = 0;
    // Counting over a 24 × 24 area asks for just 11 blue pixels of 576, so the check does not
    // depend on the glyph's exact outline.
    for (int y = 104; y < 128; ++y) {
      for (int x = 365; x < 389; ++x) blue += isBluish(image.pixelColor(x, y)) ? 1 : 0;
    }
    EXPECT_GT(blue, 10) << "a blue glyph for mode " << int(mode);
  }
}

TEST_F(DeviceDiagramTest, ArrangementPlacesTheIPadOnItsSideWithAnArrow) {
  struct Case {
    DockSide side;
    QPoint arrow;   // a point on the arrow's shaft
    QPoint tablet;  // a point on the tablet's body
  };
  // With a side arranged the design is 650 × 290, the size used below. The tablet's points are
  // written as sums: 405 + 118 and 36 + 3 give (523, 39).
  const Case cases[] = {
      {DockSide::right, {382, 116}, {405 + 118, 36 + 3}},
      {DockSide::left, {270, 116}, {12 + 118, 36 + 3}},
      {DockSide::top, {294, 132}, {217 + 77, 5 + 2}},
      {DockSide::bottom, {294, 153}, {217 + 77, 170 + 111}},
  };
  for (const Case& c : cases) {
    DeviceDiagram diagram;
    diagram.resize(650, 290);
    diagram.setArrangedSide(c.side);
    diagram.setMacName("Studio");
    diagram.setDeviceName("iPad Pro");
    const QImage image = picture(diagram);
    EXPECT_TRUE(isBluish(image.pixelColor(c.arrow))) << int(c.side);
    EXPECT_GT(qAlpha(image.pixel(c.tablet)), 200) << int(c.side);
    // Arranged, the tablet always shows the sample window, whatever `requesting` says.
    diagram.setRequesting(true);
    EXPECT_GT(qAlpha(picture(diagram).pixel(c.tablet)), 200) << int(c.side);
  }
}

// The windows drawn on this computer's screen and on the tablet's are a
// Linux desktop's: a plain title bar, without a Mac's red, yellow and green
// buttons (or any colour at all).
TEST_F(DeviceDiagramTest, TheSampleWindowsTitleBarsAreNeutral) {
  DeviceDiagram diagram;
  diagram.resize(650, 270);
  diagram.setHero(true);
  const QImage image = picture(diagram);
  // Each window's title bar in design points: the laptop's screen (48, 18,
  // 288 x 179) and the tablet's (408, 44, 220 x 158), a window at 19 % / 16 %
  // of it, 63 % wide, its bar 16 high.
  const QRect bars[] = {{105, 49, 176, 11}, {452, 72, 134, 11}};
  for (const QRect& bar : bars) {
    int coloured = 0;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
      for (int x = bar.left(); x <= bar.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // The gap between the strongest and weakest channel is 0 for a pure grey, whatever its
        // brightness; 40 leaves room for a faint tint.
        const int spread = std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
        coloured += spread > 40 ? 1 : 0;
      }
    EXPECT_EQ(coloured, 0) << "title bar at " << bar.x() << "," << bar.y();
    // For the laptop this is (270, 89). White here proves a window was drawn, as an empty area
    // could pass the neutral check too.
    EXPECT_TRUE(isWindowWhite(image.pixelColor(bar.right() - 10, bar.bottom() + 30))) << "a window below the bar";
  }
}

TEST_F(DeviceDiagramTest, WritesScreenshotsOfEachForm) {
  struct Shot {
    const char* name;
    QSize size;
    void (*set)(DeviceDiagram&);
  };
  const Shot shots[] = {
      {"diagram-direct", {650, 270}, [](DeviceDiagram& d) { d.setDeviceName("Your iPad"); }},
      {"diagram-lan", {650, 270}, [](DeviceDiagram& d) { d.setMode(ConnectionMode::lan); }},
      {"diagram-usb-tablet", {270, 270}, [](DeviceDiagram& d) {
         d.setMode(ConnectionMode::usb);
         d.setTabletOnly(true);
         d.setDeviceName("Your iPad");
       }},
      {"diagram-hero", {650, 270}, [](DeviceDiagram& d) {
         d.setHero(true);
         d.setDeviceName("Your iPad");
       }},
      {"diagram-requesting", {640, 284}, [](DeviceDiagram& d) {
         d.setRequesting(true);
         d.setMacName("Studio Mac");
         d.setDeviceName("<b>Anna's iPad</b>");
       }},
      {"diagram-mirroring", {596, 195}, [](DeviceDiagram& d) {
         d.setMode(ConnectionMode::lan);
         d.setActive(true);
         d.setMirroring(true);
         d.setDeviceName("Safari");
       }},
      {"diagram-right", {650, 290}, [](DeviceDiagram& d) {
         d.setArrangedSide(DockSide::right);
         d.setMacName("Studio Mac");
         d.setDeviceName("iPad Air");
         d.setDeviceCaption("iPad13,16 · iPadOS 17.2");
       }},
      {"diagram-top", {650, 290}, [](DeviceDiagram& d) {
         d.setArrangedSide(DockSide::top);
         d.setMacName("Studio Mac");
         d.setDeviceName("iPad Air");
       }},
  };
  for (const Shot& shot : shots) {
    DeviceDiagram diagram;
    diagram.resize(shot.size);
    shot.set(diagram);
    QImage image(shot.size, QImage::Format_ARGB32_Premultiplied);
    // The drawn picture can have transparent pixels, as around a lone tablet, so it is laid over
    // an opaque near-white ground.
    image.fill(QColor::fromRgbF(0.995f, 0.995f, 1.0f));
    QPainter painter(&image);
    painter.drawImage(0, 0, picture(diagram));
    painter.end();
    EXPECT_TRUE(test::saveScreenshot(image, shot.name)) << shot.name;
  }
}

}  // namespace
}  // namespace mirava
