// The window's small alignments, read off its picture in both languages and
// both appearances: the setup steps' numbers sit in the middle of circles one
// can see, texts side by side share a baseline, a focus ring fits its text,
// the management column has no empty row, and the header keeps no empty slot.
// Each case saves the picture it measured as pixels-<case>-<appearance>-<language>.png.

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <functional>
#include <optional>

#include "ConnectionViewHarness.h"
#include "WindowScenes.h"
#include "window/AccessibleWidget.h"
#include "window/ConnectionButton.h"
#include "window/ConnectionCanvas.h"
#include "window/ConnectionLabel.h"
#include "window/KeyboardFocus.h"

namespace mirava::test {
namespace {

using State = ConnectionView::State;

// Far enough from the colour around it to be a glyph's or a line's ink.
bool inkOn(QColor pixel, QColor ground) {
  return std::abs(pixel.red() - ground.red()) + std::abs(pixel.green() - ground.green()) +
             std::abs(pixel.blue() - ground.blue()) >
         90;
}

// The ink inside the rectangle of the picture, against the ground colour.
struct Ink {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
  bool empty() const { return right < left; }
  double middleY() const { return (top + bottom) / 2.0; }
};
Ink inkIn(const QImage& image, QRect area, QColor ground) {
  Ink ink{area.right() + 1, area.bottom() + 1, -1, -1};
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (!inkOn(image.pixelColor(x, y), ground)) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  }
  if (ink.right < 0) return Ink{};
  return ink;
}

// Every picture of the scene: both languages, light and dark. The check gets
// the harness (its view on the scene's page, nothing focused) and its picture.
void inEveryLook(const std::string& caseName, const std::string& sceneName,
                 const std::function<void(ConnectionViewHarness&, const QImage&)>& check) {
  const auto scenes = windowScenes();
  const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == sceneName; });
  ASSERT_NE(scene, scenes.end()) << sceneName;
  for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
    for (bool dark : {false, true}) {
      const std::string name = "pixels-" + caseName + (dark ? "-dark-" : "-light-") +
                               (language == AppLanguage::english ? "en" : "zh");
      SCOPED_TRACE(name);
      AppearanceScope appearance(dark);
      ConnectionViewHarness harness(language);
      State state;
      scene->state(state);
      harness.update(state);
      scene->reach(harness.view());
      ConnectionViewHarness::settle();
      if (QWidget* focused = ConnectionViewHarness::focused()) focused->clearFocus();
      ConnectionViewHarness::settle();
      harness.saveScreenshot(name);
      check(harness, harness.grab());
    }
  }
}

// The three circles of the setup strip, left to right, in the view's coordinates.
std::vector<QRect> stepCircles(ConnectionViewHarness& harness) {
  std::vector<QRect> circles;
  for (auto* group : harness.visible<AccessibleGroup>()) {
    for (auto* circle : group->findChildren<ConnectionCanvas*>(QString(), Qt::FindDirectChildrenOnly)) {
      circles.push_back(harness.frameInView(circle));
    }
  }
  std::sort(circles.begin(), circles.end(), [](QRect a, QRect b) { return a.x() < b.x(); });
  return circles;
}

// Each step's circle stands out from the page, and its number or tick sits in
// its middle (within a pixel), on the plain and the tinted page alike.
TEST(WindowPixels, SetupStepsAreCirclesWithTheirNumbersInTheMiddle) {
  for (const char* scene : {"setup", "pairing"}) {
    inEveryLook(std::string("steps-") + scene, scene, [](ConnectionViewHarness& harness, const QImage& image) {
      const auto circles = stepCircles(harness);
      ASSERT_EQ(circles.size(), 3u);
      for (const QRect& circle : circles) {
        const QColor page = image.pixelColor(circle.left() - 4, circle.center().y());
        const QColor fill = image.pixelColor(circle.left() + 4, circle.center().y());
        const int contrast = std::abs(page.red() - fill.red()) + std::abs(page.green() - fill.green()) +
                             std::abs(page.blue() - fill.blue());
        EXPECT_GE(contrast, 18) << "circle at " << circle.x() << " is not seen";
        const Ink mark = inkIn(image, circle.adjusted(5, 3, -5, -3), fill);
        ASSERT_FALSE(mark.empty()) << "circle at " << circle.x();
        const double middle = circle.top() + (circle.height() - 1) / 2.0;
        EXPECT_LE(std::abs(mark.middleY() - middle), 1.0)
            << "mark of the circle at " << circle.x() << " spans " << mark.top << "…" << mark.bottom
            << ", circle middle " << middle;
      }
    });
  }
}

// The keyboard's ring around "‹ Back" fits the text, with room on both sides.
TEST(WindowPixels, BackButtonFitsItsTitle) {
  inEveryLook("back", "pairing", [](ConnectionViewHarness& harness, const QImage& image) {
    ConnectionButton* back = harness.button(L("‹ Back", "‹ 返回"));
    ASSERT_NE(back, nullptr);
    const QRect frame = harness.frameInView(back);
    const Ink title = inkIn(image, frame, image.pixelColor(frame.left() - 3, frame.center().y()));
    ASSERT_FALSE(title.empty());
    const int before = title.left - frame.left();
    const int after = frame.right() - title.right;
    EXPECT_GE(before, 3);
    EXPECT_GE(after, 3);
    EXPECT_LE(std::abs(before - after), 4) << before << " before, " << after << " after the text";
  });
}

// The bottom bar of the browser page: the caption and its value on one line.
TEST(WindowPixels, BrowserBarCaptionAndValueShareABaseline) {
  inEveryLook("browser-bar", "browser-live", [](ConnectionViewHarness& harness, const QImage& image) {
    ConnectionLabel* caption = harness.label(L("Display content", "显示内容"), harness.view().footer());
    ASSERT_NE(caption, nullptr);
    // The value: the label that follows the caption on its right.
    ConnectionLabel* value = nullptr;
    for (auto* label : harness.visible<ConnectionLabel>(harness.view().footer())) {
      const int x = label->x();
      if (x > caption->x() + caption->width() && x < 400 && (!value || x < value->x())) value = label;
    }
    ASSERT_NE(value, nullptr);
    const QColor ground = image.pixelColor(harness.frameInView(caption).left() - 3, harness.frameInView(caption).top());
    // The tops of the first glyphs: one capital (or one character) each.
    const QRect captionFrame = harness.frameInView(caption);
    const QRect valueFrame = harness.frameInView(value);
    const Ink first = inkIn(image, QRect(captionFrame.left(), captionFrame.top(), 9, captionFrame.height()), ground);
    const Ink second = inkIn(image, QRect(valueFrame.left(), valueFrame.top(), 9, valueFrame.height()), ground);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_LE(std::abs(first.top - second.top), 1) << first.top << " and " << second.top;
    EXPECT_LE(std::abs(first.bottom - second.bottom), 1) << first.bottom << " and " << second.bottom;
  });
}

// Management rows follow one another without an empty row, and the Screen
// recording row's value stands on its title's line.
TEST(WindowPixels, ManagementRowsHaveNoGapAndTheirValueStandsOnTheLine) {
  inEveryLook("management", "settings", [](ConnectionViewHarness& harness, const QImage& image) {
    std::vector<ConnectionButton*> rows;
    for (auto* button : harness.visible<ConnectionButton>()) {
      if (button->style() == ConnectionButton::Style::management) rows.push_back(button);
    }
    ASSERT_EQ(rows.size(), 4u);
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_LE(rows[i]->y() - (rows[i - 1]->y() + rows[i - 1]->height()), 10) << rows[i]->title();
    }
    // Between the second row and the third, one separator line and no more.
    const QRect second = harness.frameInView(rows[1]);
    const QRect third = harness.frameInView(rows[2]);
    const QColor ground = image.pixelColor(second.left() + 150, second.top() + 2);
    int lines = 0;
    for (int y = second.bottom() + 1; y < third.top(); ++y) {
      if (inkOn(image.pixelColor(second.left() + 150, y), ground) ||
          std::abs(image.pixelColor(second.left() + 150, y).lightness() - ground.lightness()) > 8) {
        ++lines;
      }
    }
    EXPECT_LE(lines, 2);

    ConnectionButton* recording = rows[1];
    ConnectionLabel* value = nullptr;
    for (auto* label : recording->findChildren<ConnectionLabel*>()) {
      if (label->text() == QString::fromStdString(L("On", "已开启"))) value = label;
    }
    ASSERT_NE(value, nullptr);
    const QRect frame = harness.frameInView(recording);
    const QColor rowGround = image.pixelColor(frame.left() + 150, frame.top() + 2);
    // The title's first characters ("Scre", "录屏") and the value: bottoms of letters without descenders.
    const Ink title = inkIn(image, QRect(frame.left() + 52, frame.top(), 26, frame.height()), rowGround);
    const QRect valueFrame = harness.frameInView(value);
    const Ink shown = inkIn(image, valueFrame, rowGround);
    ASSERT_FALSE(title.empty());
    ASSERT_FALSE(shown.empty());
    EXPECT_LE(std::abs(title.bottom - shown.bottom), 1) << "title ends at " << title.bottom << ", value at "
                                                         << shown.bottom;
  });
}

// The header starts with the product's mark at the bar's margin: there are no
// title-bar buttons inside the window here to leave room for.
TEST(WindowPixels, HeaderStartsWithTheMarkAtTheMargin) {
  inEveryLook("header", "home", [](ConnectionViewHarness&, const QImage& image) {
    const QColor ground = image.pixelColor(2, 2);
    const Ink ink = inkIn(image, QRect(0, 8, 200, 32), ground);
    ASSERT_FALSE(ink.empty());
    EXPECT_LE(ink.left, 30) << "the header's first ink is at " << ink.left;
  });
}

}  // namespace
}  // namespace mirava::test
