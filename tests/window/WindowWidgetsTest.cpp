// The window's widgets drawn offscreen: named colours in light and dark, the
// canvas and button styles, click routing through row content, the glyphs,
// the symbol images and Chinese text with the installed font.

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "ConnectionViewHarness.h"
#include "QtTestApplication.h"
#include "window/ButtonRowContent.h"
#include "window/ConnectionButton.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/DirectSignalView.h"
#include "window/ImageView.h"
#include "window/MiravaMarkView.h"
#include "window/SymbolImage.h"
#include "window/WindowFont.h"

namespace mirava::test {
namespace {

using Style = ConnectionButton::Style;

// The widget alone, without any background behind it.
QImage drawn(QWidget& widget) {
  // The image starts transparent because a new QImage holds uninitialised memory. DrawChildren
  // without DrawWindowBackground keeps the widget's backdrop out, so a pixel with alpha 0 means
  // that no paint code touched it. The widget need not be shown, but it must have been resized
  // first.
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// A null area means the whole image; any other area must lie within it, since pixels are read
// unchecked. QRect's bottom() and right() are the last row and column inside the rectangle, hence
// the <=. Alpha must exceed 40 of 255, so faint antialiased fringes don't count as ink.
int opaquePixels(const QImage& image, QRect area = {}) {
  const QRect box = area.isNull() ? image.rect() : area;
  int count = 0;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) count += qAlpha(image.pixel(x, y)) > 40;
  }
  return count;
}

// Columns that hold drawn pixels: [first, last], or {-1, -1}.
std::pair<int, int> inkColumns(const QImage& image) {
  // Columns run left to right, so first is set once and last moves on with each inked column. The
  // break leaves a column at its first inked pixel, as one is enough.
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (qAlpha(image.pixel(x, y)) > 40) {
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
  }
  return {first, last};
}

// Compares red, green and blue separately and ignores alpha. A fully transparent pixel reads as
// black here, so it still differs from a light expected colour.
bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Each test gets a fresh fixture. GoogleTest constructs it, and with it light_, before calling
// SetUp, so the appearance scope exists before this test's call to qtTestApplication().
class WindowWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override { qtTestApplication(); }
  // Holds the light appearance for the whole test, which is why expectations use resolved(false).
  // A test that needs dark opens a second scope inside this one, and that one ends first.
  AppearanceScope light_{false};
};

TEST_F(WindowWidgetsTest, NamedColoursHaveTheirComponentsInLightAndDark) {
  struct Case {
    const WindowColor& color;
    const char* name;
    QColor light;
    QColor dark;
  };
  const Case cases[] = {
      {ConnectionCanvas::background(), "MiravaConnectionBackground", QColor::fromRgbF(0.995f, 0.995f, 1.0f),
       QColor::fromRgbF(0.12f, 0.13f, 0.15f)},
      {ConnectionCanvas::chrome(), "MiravaConnectionChrome", QColor::fromRgbF(0.954f, 0.955f, 0.97f),
       QColor::fromRgbF(0.16f, 0.17f, 0.20f)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.color.name(), c.name);
    // A tolerance of 1 absorbs the step from fractions to 8 bits: 0.12 of 255 is 30.6, which
    // becomes 30 or 31 depending on whether it is cut or rounded.
    EXPECT_TRUE(near(c.color.resolved(false), c.light, 1)) << c.name;
    EXPECT_TRUE(near(c.color.resolved(true), c.dark, 1)) << c.name;
    EXPECT_EQ(c.color.resolved(true).alphaF(), 1.0f);
  }
}

TEST_F(WindowWidgetsTest, PlainCanvasIsItsFillEdgeToEdgeAndRecoloursWithTheAppearance) {
  ConnectionCanvas canvas;
  canvas.resize(60, 40);
  canvas.setFill(ConnectionCanvas::chrome());
  QImage image = drawn(canvas);
  // Two opposite corners and the middle: in a 60 × 40 canvas the last pixel is (59, 39), so a
  // margin or border of even one pixel in another colour would show.
  for (QPoint p : {QPoint(0, 0), QPoint(59, 39), QPoint(30, 20)}) {
    EXPECT_TRUE(near(image.pixelColor(p), ConnectionCanvas::chrome().resolved(false))) << p.x() << "," << p.y();
  }
  {
    AppearanceScope dark(true);
    image = drawn(canvas);  // the same widget, not rebuilt
    EXPECT_TRUE(near(image.pixelColor(0, 0), ConnectionCanvas::chrome().resolved(true)));
  }
}

TEST_F(WindowWidgetsTest, RoundedCanvasLeavesItsCornersClear) {
  ConnectionCanvas canvas;
  canvas.resize(100, 60);
  canvas.setRounded(true);
  const QImage image = drawn(canvas);
  // (98, 58) mirrors (1, 1) in a 100 × 60 canvas. Both lie inside the widget's rectangle but
  // outside the rounded outline.
  EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
  EXPECT_EQ(qAlpha(image.pixel(98, 58)), 0);
  EXPECT_TRUE(near(image.pixelColor(50, 30), ConnectionCanvas::background().resolved(false)));
  // Next to the top edge the tone may differ somewhat from the fill, hence the tolerance of 40. An
  // unpainted pixel would still fail, because it reads as black and the light fill is close to
  // white.
  EXPECT_TRUE(near(image.pixelColor(50, 1), ConnectionCanvas::background().resolved(false), 40));
}

TEST_F(WindowWidgetsTest, TitleColourFollowsStyleStateAndEnabled) {
  struct Case {
    Style style;
    bool on;
    bool enabled;
    WindowColor expected;
  };
  const Case cases[] = {
      {Style::normal, false, true, WindowColor::label()},
      {Style::icon, false, true, WindowColor::label()},
      {Style::primary, false, true, WindowColor::white()},
      {Style::primary, false, false, WindowColor::disabledControlText()},
      {Style::link, false, true, WindowColor::systemRed()},  // the link colour set below
      {Style::segment, true, true, WindowColor::systemBlue()},
      {Style::segment, false, true, WindowColor::label()},
      {Style::management, false, true, WindowColor::systemBlue()},
      {Style::management, false, false, WindowColor::disabledControlText()},
  };
  for (const auto& c : cases) {
    ConnectionButton button(nullptr, "Title", c.style);
    // Red is set for each style, not just for links, so the other rows also show that the link
    // colour doesn't leak into their titles.
    button.setLinkColor(WindowColor::systemRed());
    button.setOn(c.on);
    button.setEnabled(c.enabled);
    EXPECT_EQ(button.titleColor(), c.expected.resolved(false))
        << static_cast<int>(c.style) << " on " << c.on << " enabled " << c.enabled;
  }
}

TEST_F(WindowWidgetsTest, DisabledPrimaryKeepsItsGradient) {
  ConnectionButton button(nullptr, "Go", Style::primary);
  button.resize(120, 36);
  button.setEnabled(false);
  const QImage image = drawn(button);
  // Sampled at half height but close to the left edge, clear of a short centred title, so that the
  // fill is measured and not the text.
  const QColor middle = image.pixelColor(8, 18);
  EXPECT_GT(middle.blue(), 240);
  EXPECT_LT(middle.red(), 30);
  // Darker at the bottom than at the top.
  EXPECT_LT(image.pixelColor(60, 32).green(), image.pixelColor(60, 3).green());
}

TEST_F(WindowWidgetsTest, SegmentHasABackgroundOnlyWhenOnOrPressed) {
  // The empty title leaves nothing to draw but the background, so any ink counted below belongs to
  // it.
  ConnectionButton button(nullptr, "", Style::segment);
  button.resize(80, 28);
  EXPECT_EQ(opaquePixels(drawn(button)), 0);
  button.setOn(true);
  EXPECT_TRUE(near(drawn(button).pixelColor(40, 14), ConnectionCanvas::background().resolved(false)));
  button.setOn(false);
  // Switched off before being pressed, so the ink that remains can come only from the pressed
  // state. setDown stands in for a held mouse button and emits no click.
  button.setDown(true);
  EXPECT_GT(qAlpha(drawn(button).pixel(40, 14)), 0);
}

TEST_F(WindowWidgetsTest, ManagementTitleSitsBetween52AndTheRightMargin) {
  ConnectionButton button(nullptr, "A long management title that cannot fit into this row at all", Style::management);
  button.resize(300, 56);
  button.setTextAlignment(TextAlignment::left);
  // The title is far longer than its room, so its ink reaches as far right as the button allows,
  // at most column 274. The two columns of slack after 52 leave room for the blank strip that a
  // glyph may carry on its left.
  const auto [first, last] = inkColumns(drawn(button));
  EXPECT_GE(first, 52);
  EXPECT_LE(first, 54);
  EXPECT_LE(last, 300 - 26);
}

TEST_F(WindowWidgetsTest, IconButtonDrawsOnlyItsImageAndFallsBackToItsTitle) {
  ConnectionButton button(nullptr, "Gear", Style::icon);
  button.resize(60, 30);
  button.setSymbol("gearshape");
  QImage image = drawn(button);
  // Integer division puts the 17 × 17 box at (21, 6). Equal counts for the box and the whole image
  // mean there is no ink outside it, so neither title nor border is drawn.
  const QRect centre((60 - 17) / 2, (30 - 17) / 2, 17, 17);
  EXPECT_GT(opaquePixels(image, centre), 20);
  EXPECT_EQ(opaquePixels(image), opaquePixels(image, centre));
  button.setSymbol("");
  image = drawn(button);
  EXPECT_GT(opaquePixels(image), 0);
  // The word is wider than the 17 pixel image, so its ink must begin left of column 21. That tells
  // the title apart from a leftover image.
  EXPECT_LT(inkColumns(image).first, centre.left());
}

TEST_F(WindowWidgetsTest, LinkWithImageCentresImageAndTitleAsOneGroup) {
  ConnectionButton button(nullptr, "Warning", Style::link);
  button.setWindowFont({12, FontWeight::regular});
  const int titleWidth = WindowFont{12, FontWeight::regular}.widthOf(std::string("Warning"));
  button.resize(titleWidth + 33 + 40, 26);
  button.setSymbol("exclamationmark.triangle");
  const auto [first, last] = inkColumns(drawn(button));
  // Image and gap take 23 pixels before the title. The button is titleWidth + 73 wide, so the
  // start is (73 - 23) / 2 = 25 whatever the font measures, and the title should end near 48 +
  // titleWidth.
  const int expectedStart = (button.width() - titleWidth - 23) / 2;
  EXPECT_NEAR(first, expectedStart, 2);
  EXPECT_NEAR(last, expectedStart + 23 + titleWidth, 3);
}

TEST_F(WindowWidgetsTest, ClickOnALabelInsideRowContentTriggersTheButton) {
  QWidget window;
  window.resize(320, 80);
  // The button, the row and its children are made with new and freed by their Qt parents, so the
  // test deletes nothing.
  auto* button = new ConnectionButton(&window, "", Style::management);
  button->setGeometry(10, 10, 300, 56);
  auto* row = new ButtonRowContent(button);
  auto* inner = new QWidget(row);  // an ordinary widget would take the click itself
  inner->setGeometry(40, 10, 200, 30);
  makeLabel(row, "Row title", QRect(52, 12, 200, 20), {15, FontWeight::semibold}, WindowColor::label(),
            TextAlignment::left);
  // Must come before the click: windowHandle() is null until the window has been created natively.
  window.show();
  QSignalSpy clicks(button, &QAbstractButton::clicked);
  // Sent to the window and not to a chosen widget, so Qt finds the target itself as for a real
  // click. Window point (110, 32) is (100, 22) in the row, which lies within both the label and
  // the plain widget under it.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(10 + 100, 10 + 22));
  EXPECT_EQ(clicks.count(), 1);
  // The test never sets the row's geometry; the row has to take the button's full area by itself,
  // or clicks near the edges would bypass it.
  EXPECT_EQ(row->geometry(), button->rect());
}

TEST_F(WindowWidgetsTest, DirectSignalIsADotWithWavesOnBothSides) {
  QImage image(100, 100, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    // The block ends the painter before the pixels are read, as painting is finished by its
    // destructor.
    QPainter painter(&image);
    DirectSignalView::draw(painter, QRectF(0, 0, 100, 100), false);
  }
  const QColor accent = WindowColor::controlAccent().resolved(false);
  EXPECT_TRUE(near(image.pixelColor(50, 50), accent));
  for (int x : {50 + 24, 50 - 24, 50 + 42, 50 - 42}) {
    EXPECT_GT(qAlpha(image.pixel(x, 50)), 100) << x;  // on every arc at zero and 180 degrees
  }
  EXPECT_EQ(qAlpha(image.pixel(50, 50 - 42)), 0);  // no wave above or below the dot
  EXPECT_EQ(qAlpha(image.pixel(50, 50 + 24)), 0);
}

TEST_F(WindowWidgetsTest, AppMarkDrawsAMonitorAndAFilledTablet) {
  QImage image(96, 80, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    MiravaMarkView::draw(painter, QRectF(0, 0, 96, 80), false);
  }
  // Pixels per drawing unit: 96 × 80 pixels make a 48 × 40 grid, so the tablet point (34.5, 25) is
  // read at pixel (69, 50).
  const double u = 2;
  EXPECT_TRUE(near(image.pixelColor(static_cast<int>(34.5 * u), static_cast<int>(25 * u)),
                   QColor::fromRgbF(0.87f, 0.94f, 1.0f)));  // inside the tablet
  EXPECT_TRUE(near(image.pixelColor(static_cast<int>(2 * u), static_cast<int>(10 * u)),
                   WindowColor::systemBlue().resolved(false), 30));  // the monitor's left edge
  EXPECT_EQ(qAlpha(image.pixel(static_cast<int>(12 * u), static_cast<int>(14 * u))), 0);  // inside the monitor
}

TEST_F(WindowWidgetsTest, EverySymbolTheWindowNamesIsDrawnInItsTint) {
  const char* names[] = {"cable.connector", "chevron.right", "display",         "doc.text",
                         "exclamationmark.triangle",         "gearshape",       "ipad.landscape",
                         "iphone",          "laptopcomputer", "link",           "lock.display",
                         "rectangle.portrait",               "shield",          "wifi",
                         "xmark",           "TitlebarIconTemplate"};
  const QColor tint(200, 30, 60);
  for (const char* name : names) {
    // ASSERT, not EXPECT: a missing symbol ends the test here, before an image that may not exist
    // is examined.
    ASSERT_TRUE(SymbolImage::exists(name)) << name;
    // In ARGB32 the colour isn't multiplied by alpha, whatever format render returns, so it can be
    // compared with the tint directly.
    const QImage image = SymbolImage::render(name, QSize(24, 24), tint).convertToFormat(QImage::Format_ARGB32);
    EXPECT_GT(opaquePixels(image), 20) << name;
    bool tinted = false;
    for (int y = 0; y < 24 && !tinted; ++y) {
      // Both loops stop at the first match; otherwise the next pixel would overwrite tinted with
      // false. Fully opaque pixels are required because antialiased edges can lose precision in
      // their colour.
      for (int x = 0; x < 24 && !tinted; ++x) tinted = qAlpha(image.pixel(x, y)) == 255 && near(image.pixelColor(x, y), tint);
    }
    EXPECT_TRUE(tinted) << name;
  }
  EXPECT_FALSE(SymbolImage::exists("no.such.symbol"));
  // The loop above found "wifi" by its plain name, so this one is refused for its path alone: a
  // symbol name must not work as a file path.
  EXPECT_FALSE(SymbolImage::exists("../symbols/wifi"));
  ImageView view;
  view.resize(20, 20);
  view.setSymbol("no.such.symbol", WindowColor::label());
  EXPECT_EQ(opaquePixels(drawn(view)), 0);
}

TEST_F(WindowWidgetsTest, ImageViewScalesABitmapProportionally) {
  auto bitmap = std::make_shared<Bitmap>();
  bitmap->width = 2;
  bitmap->height = 1;
  // One 0xAARRGGBB value per pixel: black on the left, red on the right. Scaled by 20, the seam
  // falls at column 20, so columns 5 and 35 are far enough from it to stay unblended and can be
  // compared exactly.
  bitmap->argb = {0xFF000000u, 0xFFFF0000u};
  ImageView view;
  view.resize(40, 40);
  view.setImage(Image(bitmap));
  const QImage image = drawn(view);
  EXPECT_EQ(qAlpha(image.pixel(20, 2)), 0);  // 40 × 20 centred: bands above and below stay clear
  EXPECT_EQ(image.pixel(5, 20), 0xFF000000u);
  EXPECT_EQ(image.pixel(35, 20), 0xFFFF0000u);
  // Claims 4 × 4, so 16 pixels, but holds one. The conversion must give a null image and not read
  // past the end of the data.
  auto truncated = std::make_shared<Bitmap>(Bitmap{4, 4, {0xFF000000u}});
  EXPECT_TRUE(toQImage(Image(truncated)).isNull());
}

TEST_F(WindowWidgetsTest, ChineseTextIsDrawnWithRealGlyphs) {
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
  auto glyph = [](const char* text) {
    ConnectionLabel label(nullptr, text, {24, FontWeight::regular}, WindowColor::label(), TextAlignment::left);
    label.resize(40, 40);
    return drawn(label);
  };
  const QImage first = glyph("设");
  const QImage second = glyph("置");
  EXPECT_GT(opaquePixels(first), 30);
  EXPECT_GT(opaquePixels(second), 30);
  EXPECT_NE(first, second);  // missing glyphs would all be the same box
  const QFontMetrics metrics(WindowFont{13, FontWeight::regular}.font());
  EXPECT_NE(metrics.boundingRect(QStringLiteral("设")).width(), 0);
}

TEST_F(WindowWidgetsTest, OutsideTextShowsLiterally) {
  ConnectionLabel label(nullptr, "<b>x</b>", {13, FontWeight::regular}, WindowColor::label(), TextAlignment::left);
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), QStringLiteral("<b>x</b>"));
  QWidget widget;
  // A QWidget tooltip has no text format setting, and Qt shows text that looks like markup as rich
  // text. The brackets therefore have to be escaped, whereas a label can simply be set to plain
  // text.
  setPlainToolTip(&widget, "<b>x</b>");
  EXPECT_TRUE(widget.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
  EXPECT_FALSE(widget.toolTip().contains(QStringLiteral("<b>")));
}

TEST_F(WindowWidgetsTest, LabelColourFollowsTheAppearance) {
  ConnectionLabel label(nullptr, "Status", {12, FontWeight::regular}, WindowColor::secondaryLabel(),
                        TextAlignment::right);
  EXPECT_EQ(label.palette().color(QPalette::WindowText), WindowColor::secondaryLabel().resolved(false));
  AppearanceScope dark(true);
  // Read straight after the scope is opened, without running the event loop here, so the palette
  // must already have changed when its constructor returns.
  EXPECT_EQ(label.palette().color(QPalette::WindowText), WindowColor::secondaryLabel().resolved(true));
}

TEST_F(WindowWidgetsTest, LabelInsideAButtonKeepsItsOwnColour) {
  ConnectionButton button(nullptr, "", Style::management);
  button.resize(200, 40);
  auto* row = new ButtonRowContent(&button);
  // Block characters fill their cells almost solidly, giving plenty of pure red pixels to count.
  // If the button's own title colour, blue for this style, replaced the label's, the count would
  // stay at zero.
  auto* label = makeLabel(row, "██████", QRect(0, 0, 200, 40), {20, FontWeight::bold}, WindowColor::systemRed(),
                          TextAlignment::left);
  const QImage image = drawn(button);
  const QRect ink(0, 0, 60, 30);
  int red = 0;
  for (int y = ink.top(); y <= ink.bottom(); ++y) {
    for (int x = ink.left(); x <= ink.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      red += c.alpha() > 200 && c.red() > 200 && c.green() < 100;
    }
  }
  EXPECT_GT(red, 50) << label->text().toStdString();
}

TEST_F(WindowWidgetsTest, PointSizesArePixelSizes) {
  // QFont::pixelSize() returns -1 when a font was sized in points, so this also catches a switch
  // to setPointSize. The extra parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ((WindowFont{18, FontWeight::semibold}.font().pixelSize()), 18);
  EXPECT_EQ((WindowFont{12, FontWeight::regular}.font().pixelSize()), 12);
  const WindowFont font{12, FontWeight::regular};
  EXPECT_GT(font.widthOf(std::string("Not connected")), font.widthOf(std::string("Not")));
}

TEST_F(WindowWidgetsTest, SemiboldIsHeavierThanRegularWhateverFacesTheFontHas) {
  // Latin and Chinese glyphs come from different fonts; both are heavier.
  for (const std::string text : {"Mirava", "已记住的设备"}) {
    auto ink = [&](FontWeight weight) {
      ConnectionLabel label(nullptr, text, {18, weight}, WindowColor::label(), TextAlignment::left);
      label.resize(160, 30);
      return opaquePixels(drawn(label));
    };
    // Text and label size are the same, so weight alone changes the ink. The margin is a tenth:
    // 500 pixels in regular require more than 550 in semibold, enough to rule out mere rendering
    // noise.
    EXPECT_GT(ink(FontWeight::semibold), ink(FontWeight::regular) * 11 / 10) << text;
  }
}

// Latin text, its curly apostrophe included, takes a Latin font's narrow
// glyphs; only Chinese glyphs come from the CJK font.
TEST_F(WindowWidgetsTest, LatinTextIsNotSetInTheChineseFont) {
  const WindowFont font{12, FontWeight::regular};
  // QFontInfo reports the font Qt actually matched, while the QFont itself would only repeat the
  // family asked for.
  EXPECT_NE(QFontInfo(font.font()).family(), QStringLiteral("WenQuanYi Micro Hei"));
  // At 12 pixels a full-width CJK glyph is about 12 wide, so an apostrophe under 6 can't be one.
  // By the same measure the two Chinese characters below should take about 24.
  EXPECT_LT(font.widthOf(std::string("’")), 6);
  EXPECT_LE(std::abs(font.widthOf(std::string("iPad’s")) - font.widthOf(std::string("iPad's"))), 1);
  EXPECT_GE(font.widthOf(std::string("设置")), 22);
}

TEST_F(WindowWidgetsTest, FittingShrinksAPointAtATimeDownToTheSmallest) {
  const WindowFont note{11, FontWeight::regular};
  const std::string text = "Video stays between your devices";
  EXPECT_EQ(note.fitting(text, 1000, 10), note);
  const int narrower = WindowFont{10, FontWeight::regular}.widthOf(text);
  // The limit is exactly the text's width at size 10, so an equal width counts as fitting, and the
  // search stops there without going on to the permitted 9.
  EXPECT_EQ(note.fitting(text, narrower, 9).size, 10);
  EXPECT_EQ(note.fitting(text, 10, 9).size, 9);  // never below the smallest
}

// An "&" in a title (an iPad named "R&D") is shown as it is and makes no
// keyboard shortcut: Alt with the next letter clicks nothing.
TEST_F(WindowWidgetsTest, AmpersandInATitleIsNoShortcut) {
  QWidget window;
  window.resize(300, 100);
  // Both buttons are on the stack and declared after their parent window. They are thus destroyed
  // first and detach themselves; declared before it, they would be deleted by the window as well.
  ConnectionButton button(&window, "R&D iPad", Style::normal);
  button.setGeometry(10, 10, 120, 30);
  QPushButton control(QStringLiteral("&Go"), &window);  // proves Alt shortcuts reach buttons here
  control.setGeometry(150, 10, 100, 30);
  window.show();
  window.activateWindow();
  // Shortcuts go to the active window, so without activation neither key would click anything and
  // the zero count below would prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QSignalSpy clicked(&button, &QAbstractButton::clicked);
  QSignalSpy controlClicked(&control, &QAbstractButton::clicked);

  // Through the window system, where Qt looks up shortcuts; a shortcut's click
  // comes a moment later, so the control's click shows that Alt+D's would have come.
  QTest::keyClick(window.windowHandle(), Qt::Key_D, Qt::AltModifier);
  QTest::keyClick(window.windowHandle(), Qt::Key_G, Qt::AltModifier);
  // Alt+D was sent first, so a click from it would be due before this one. wait() needs an
  // emission that comes after the call, which the delayed click of a shortcut provides.
  ASSERT_TRUE(controlClicked.wait(2000));
  QCoreApplication::processEvents();
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_EQ(button.title(), "R&D iPad");
  EXPECT_EQ(button.accessibleName(), QStringLiteral("R&D iPad"));

  // The title is drawn with one "&": as wide as the same title set in a label
  // (and without the focus ring the activated window gave it).
  button.clearFocus();
  ConnectionLabel label(nullptr, "R&D iPad", {13, FontWeight::regular}, WindowColor::label(), TextAlignment::left);
  label.resize(120, 30);
  const auto [first, last] = inkColumns(drawn(button));
  button.setStyle(Style::link);  // no border, only the title's ink
  const auto [titleFirst, titleLast] = inkColumns(drawn(button));
  const auto [labelFirst, labelLast] = inkColumns(drawn(label));
  // Compares ink widths, not positions, so the button's and the label's different alignment
  // doesn't matter. A lost or doubled "&" would change the width by more than one pixel. The
  // bordered button's first and last columns serve only as the failure message.
  EXPECT_LE(std::abs((titleLast - titleFirst) - (labelLast - labelFirst)), 1) << first << " " << last;
}

}  // namespace
}  // namespace mirava::test
