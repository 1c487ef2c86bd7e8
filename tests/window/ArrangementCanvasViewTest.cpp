// The arrangement canvas driven with synthesized mouse and key events: clicks
// select, drags past the threshold move with snapping and are reported once,
// drops stay pending until finishMove(), refused drops and nudges explain
// themselves; mirror buttons, tooltips, accessibility and a few drawing rules.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QKeyEvent>
#include <QTest>
#include <cmath>
#include <memory>

#include "MemoryDefaultsScope.h"
#include "QtTestApplication.h"
#include "window/ArrangementCanvasView.h"
#include "window/ArrangementLayout.h"
#include "model/AppLanguage.h"

namespace mirava::test {
namespace {

using Kind = ArrangementItem::Kind;

const ScreenRect macRect{0, 0, 1440, 900};
const ScreenRect ipadRect{1440, 0, 1024, 768};

ArrangementItem mac() { return {"mac", Kind::mac, "Studio", "1440 × 900", macRect, false, false}; }
ArrangementItem ipad(ScreenRect rect = ipadRect, bool movable = true) {
  return {"pad", Kind::ipad, "Desk iPad", "2048 × 1536", rect, movable, false};
}

// Records what the canvas reports; a parent that sees the keys the canvas passes on.
class Host : public QWidget {
 public:
  std::vector<int> passedKeys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { passedKeys.push_back(event->key()); }
};

class ArrangementCanvasViewTest : public ::testing::Test {
 protected:
  // The interface language is a setting: the cases that switch it do so in
  // a store of their own, never in the file other test processes read.
  MemoryDefaultsScope defaults_;

  void SetUp() override {
    qtTestApplication();
    host_ = std::make_unique<Host>();
    host_->resize(696, 400);
    canvas_ = new ArrangementCanvasView(host_.get());
    canvas_->setGeometry(0, 0, 696, 400);
    canvas_->onSelect = [this](const std::string& id) { selected.push_back(id); };
    canvas_->onMove = [this](const std::string& id, const ScreenRect& rect) { moves.emplace_back(id, rect); };
    canvas_->onAnnounce = [this](const std::string& text) { announced.push_back(text); };
    canvas_->setItems({mac(), ipad()});
    host_->show();
    QCoreApplication::processEvents();
  }

  ArrangementCanvasView& canvas() { return *canvas_; }
  QWidget& host() { return *host_; }
  QPointF centre(const std::string& id) { return canvas_->displayedViewRect(id)->center(); }
  // A point of the canvas, whole view points.
  static QPoint at(QPointF point) { return point.toPoint(); }

  void press(QPoint point) { QTest::mousePress(canvas_, Qt::LeftButton, Qt::NoModifier, point); }
  void moveTo(QPoint point) {
    QMouseEvent event(QEvent::MouseMove, point, canvas_->mapToGlobal(point), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(canvas_, &event);
  }
  void release(QPoint point) { QTest::mouseRelease(canvas_, Qt::LeftButton, Qt::NoModifier, point); }
  void drag(QPoint from, QPoint to) {
    press(from);
    moveTo(from + (to - from) / 2);
    moveTo(to);
    release(to);
  }
  void key(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(canvas_, code, modifiers);
  }

  // What the layout rules give for that pointer movement, as the expected drop.
  ScreenRect expectedDrop(QPoint from, QPoint to) {
    ArrangementLayout::Drag state(ipadRect);
    const double zoom = canvas_->viewport().zoom;
    ArrangementLayout::DragResult result;
    for (QPoint step : {from + (to - from) / 2, to, to}) {
      result = ArrangementLayout::drag(state, (step.x() - from.x()) / zoom, (step.y() - from.y()) / zoom, {macRect},
                                       canvas_->viewport(), 696, 400);
    }
    return result.rect;
  }

  std::vector<std::string> selected;
  std::vector<std::pair<std::string, ScreenRect>> moves;
  std::vector<std::string> announced;

 private:
  std::unique_ptr<Host> host_;
  ArrangementCanvasView* canvas_ = nullptr;
};

TEST_F(ArrangementCanvasViewTest, FitLeavesRoomForTheWidestIPadOnBothSidesOfTheMac) {
  // Mac widened by 1024 on each side: span 3488 × 900 in 696 × 400.
  const auto& viewport = canvas().viewport();
  EXPECT_DOUBLE_EQ(viewport.zoom, (696.0 - 48) / 3488);
  EXPECT_DOUBLE_EQ(viewport.offsetX, 348 - 720 * viewport.zoom);

  // Without a movable tile the tiles alone are fitted.
  canvas().setItems({mac(), ipad(ipadRect, false)});
  EXPECT_DOUBLE_EQ(canvas().viewport().zoom, 0.2);
  EXPECT_DOUBLE_EQ(canvas().viewport().offsetX, 348 - 1232 * 0.2);
}

TEST_F(ArrangementCanvasViewTest, PressMovedLessThanTheThresholdIsAClick) {
  const QPoint start = at(centre("pad"));
  press(start);
  moveTo(start + QPoint(2, 2));  // 2.83 points: still a press
  release(start + QPoint(2, 2));

  EXPECT_EQ(selected, std::vector<std::string>{"pad"});
  EXPECT_EQ(canvas().selectedID(), "pad");
  EXPECT_TRUE(moves.empty());
  EXPECT_FALSE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("pad"), ipadRect);
}

TEST_F(ArrangementCanvasViewTest, ClickOnAFixedTileSelectsWithoutDragAndArrowsPassOn) {
  const QPoint start = at(centre("mac"));
  drag(start, start + QPoint(60, 0));
  EXPECT_EQ(selected, std::vector<std::string>{"mac"});
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(canvas().displayedRect("mac"), macRect);

  auto* host = static_cast<Host*>(canvas().parentWidget());
  key(Qt::Key_Right);
  key(Qt::Key_A);
  EXPECT_EQ(host->passedKeys, (std::vector<int>{Qt::Key_Right, Qt::Key_A}));
  EXPECT_TRUE(moves.empty());
}

TEST_F(ArrangementCanvasViewTest, DragIsReportedOnceAndStaysPendingUntilFinished) {
  const QPoint from = at(centre("pad"));
  const QPoint to = from + QPoint(40, 60);  // well away from every snap candidate
  const ScreenRect expected = expectedDrop(from, to);
  ASSERT_NE(expected, ipadRect);
  const auto fitted = canvas().viewport();

  drag(from, to);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, "pad");
  EXPECT_EQ(moves[0].second, expected);
  EXPECT_TRUE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("pad"), expected);
  EXPECT_FALSE(canvas().feedback());

  // Pending: presses and keys do nothing, new items keep the scale.
  selected.clear();
  drag(at(centre("mac")), at(centre("mac")) + QPoint(30, 0));
  key(Qt::Key_Left);
  canvas().setItems({mac(), ipad({1440, 0, 800, 600})});
  EXPECT_TRUE(selected.empty());
  EXPECT_EQ(moves.size(), 1u);
  EXPECT_EQ(canvas().viewport(), fitted);

  // The host applied the move: the tile is at its new rect, presses work again.
  canvas().setItems({mac(), ipad(expected)});
  canvas().finishMove();
  EXPECT_FALSE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("pad"), expected);
  canvas().finishMove();  // nothing pending: nothing happens
  press(at(centre("mac")));
  release(at(centre("mac")));
  EXPECT_EQ(selected, std::vector<std::string>{"mac"});
}

// Where the host finally puts the display decides the scale: a tile that
// ends inside the canvas (6 points in from its edges) keeps it, one the system
// moved beyond that re-fits as a fresh canvas would.
TEST_F(ArrangementCanvasViewTest, FinishedMoveRefitsOnlyWhenATileLeftTheCanvas) {
  const QPoint from = at(centre("pad"));
  const QPoint to = from + QPoint(40, 60);
  const ScreenRect dropped = expectedDrop(from, to);
  struct Case {
    const char* name;
    ScreenRect applied;
    bool keepsScale;
  };
  const Case cases[] = {
      {"applied where dropped", dropped, true},
      {"moved below the canvas by the system", {1440, 2400, 1024, 768}, false},
  };
  for (const Case& c : cases) {
    canvas().setItems({mac(), ipad()});
    const auto fitted = canvas().viewport();
    drag(from, to);
    ASSERT_TRUE(canvas().movePending()) << c.name;
    canvas().setItems({mac(), ipad(c.applied)});
    EXPECT_EQ(canvas().viewport(), fitted) << c.name;  // still pending

    canvas().finishMove();
    ArrangementCanvasView fresh;
    fresh.resize(canvas().size());
    fresh.setItems({mac(), ipad(c.applied)});
    ASSERT_NE(fresh.viewport(), fitted) << c.name;
    EXPECT_EQ(canvas().viewport(), c.keepsScale ? fitted : fresh.viewport()) << c.name;
    const QRectF inside = QRectF(canvas().rect()).adjusted(6, 6, -6, -6);
    EXPECT_TRUE(inside.contains(*canvas().displayedViewRect("pad"))) << c.name;
  }
}

TEST_F(ArrangementCanvasViewTest, DragNearItsPlaceSnapsBackAndReportsNothing) {
  const QPoint from = at(centre("pad"));
  press(from);
  moveTo(from + QPoint(5, 0));  // 5 view points: the edges snap together again
  EXPECT_EQ(canvas().displayedRect("pad"), ipadRect);
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::snappedHint());
  release(from + QPoint(5, 0));

  EXPECT_TRUE(moves.empty());
  EXPECT_FALSE(canvas().movePending());
  EXPECT_FALSE(canvas().feedback());
}

TEST_F(ArrangementCanvasViewTest, DragHintsFollowTheResult) {
  const QPoint from = at(centre("pad"));
  press(from);
  moveTo(from + QPoint(0, 100));  // still against the Mac's side, free on the y axis
  EXPECT_EQ(canvas().displayedRect("pad")->x, 1440);
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::snappedHint());
  moveTo(from + QPoint(60, 100));  // away from the Mac
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::looseHint());
  release(from + QPoint(60, 100));
}

TEST_F(ArrangementCanvasViewTest, DropOverAnotherDisplayIsRefusedWithItsHint) {
  const QPoint from = at(centre("pad"));
  const QPoint to = at(centre("mac"));
  press(from);
  moveTo(from + (to - from) / 2);
  moveTo(to);
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::overlapHint());
  release(to);

  EXPECT_TRUE(moves.empty());
  EXPECT_FALSE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("pad"), ipadRect);
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::refusedDropHint());

  // The next press clears the hint.
  press(from);
  EXPECT_FALSE(canvas().feedback());
  release(from);
}

TEST_F(ArrangementCanvasViewTest, ArrowKeysNudgeTheSelectedIPad) {
  press(at(centre("pad")));
  release(at(centre("pad")));
  const double zoom = canvas().viewport().zoom;
  const auto step = static_cast<std::int64_t>(std::lround(2 / zoom));
  const auto bigStep = static_cast<std::int64_t>(std::lround(10 / zoom));

  // Presses faster than the system moves the display add up, and the tile is
  // drawn where they lead while they are unanswered.
  key(Qt::Key_Right);
  key(Qt::Key_Down, Qt::ShiftModifier);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].second, (ScreenRect{1440 + step, 0, 1024, 768}));
  EXPECT_EQ(moves[1].second, (ScreenRect{1440 + step, bigStep, 1024, 768}));
  EXPECT_FALSE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("pad"), moves[1].second);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1], "Right of the main display, " + std::to_string(step) + " points away, " +
                              std::to_string(bigStep) + " points lower.");

  // The system moved every display right (nothing may sit left of 0): the
  // tile stays beside the Mac where the presses put it, and the picture stays still.
  const QRectF padShown = *canvas().displayedViewRect("pad");
  const QRectF macShown = *canvas().displayedViewRect("mac");
  canvas().setItems({{"mac", Kind::mac, "Studio", "1440 × 900", {500, 0, 1440, 900}, false, false},
                     ipad({1940 + step, 0, 1024, 768})});
  EXPECT_EQ(canvas().displayedRect("pad"), (ScreenRect{1940 + step, bigStep, 1024, 768}));
  EXPECT_EQ(*canvas().displayedViewRect("pad"), padShown);
  EXPECT_EQ(*canvas().displayedViewRect("mac"), macShown);
  canvas().finishMove();
  EXPECT_EQ(canvas().displayedRect("pad"), (ScreenRect{1940 + step, bigStep, 1024, 768}));  // still one unanswered
  canvas().setItems({{"mac", Kind::mac, "Studio", "1440 × 900", {500, 0, 1440, 900}, false, false},
                     ipad({1940 + step, bigStep, 1024, 768})});
  canvas().finishMove();
  EXPECT_EQ(canvas().displayedRect("pad"), (ScreenRect{1940 + step, bigStep, 1024, 768}));

  // Left runs into the Mac: the step stops where the two touch, and the next
  // one crosses to the Mac's other side, said as well as shown.
  auto apply = [&] {
    canvas().setItems({{"mac", Kind::mac, "Studio", "1440 × 900", {500, 0, 1440, 900}, false, false},
                       ipad(moves.back().second)});
    canvas().finishMove();
  };
  key(Qt::Key_Left);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[2].second, (ScreenRect{1940, bigStep, 1024, 768}));
  EXPECT_EQ(announced.back(), "Right of the main display, touching it, " + std::to_string(bigStep) + " points lower.");
  apply();
  key(Qt::Key_Left);
  ASSERT_EQ(moves.size(), 4u);
  EXPECT_EQ(moves[3].second, (ScreenRect{500 - 1024, bigStep, 1024, 768}));
  EXPECT_EQ(announced.back(), "Left of the main display, touching it, " + std::to_string(bigStep) + " points lower.");
  apply();

  // Further left the canvas ends: refused with the hint, said as well as shown.
  for (int i = 0; i < 5 && announced.back() != ArrangementCanvasView::refusedNudgeHint(); ++i) {
    key(Qt::Key_Left, Qt::ShiftModifier);
    if (announced.back() != ArrangementCanvasView::refusedNudgeHint()) apply();
  }
  EXPECT_EQ(canvas().feedback(), ArrangementCanvasView::refusedNudgeHint());
  EXPECT_EQ(announced.back(), ArrangementCanvasView::refusedNudgeHint());
  EXPECT_EQ(canvas().displayedRect("pad"), moves.back().second);
}

// Where a display sits beside the main one, as a screen reader says it.
TEST_F(ArrangementCanvasViewTest, PlaceTextsSayWhereADisplaySitsBesideTheMainOne) {
  struct Case {
    ScreenRect rect;
    const char* english;
    const char* chinese;
  };
  const Case cases[] = {
      {{1440, 0, 1024, 768}, "Right of the main display, touching it, top edges level.", "在主屏右侧，紧贴主屏，顶边对齐。"},
      {{-1031, -3, 1024, 768}, "Left of the main display, 7 points away, 3 points higher.",
       "在主屏左侧，相距 7 点，比主屏高 3 点。"},
      {{200, 900, 1024, 768}, "Below the main display, touching it, 200 points to the right.",
       "在主屏下方，紧贴主屏，比主屏偏右 200 点。"},
      {{-20, -768, 1024, 768}, "Above the main display, touching it, 20 points to the left.",
       "在主屏上方，紧贴主屏，比主屏偏左 20 点。"},
      {{1440, 900, 1024, 768}, "Below and to the right of the main display.", "在主屏右下方。"},
      {{1000, 0, 1024, 768}, "Overlapping the main display.", "与主屏重叠。"},
  };
  const AppLanguage saved = currentAppLanguage();
  for (const Case& c : cases) {
    setCurrentAppLanguage(AppLanguage::english);
    EXPECT_EQ(ArrangementCanvasView::placeText(c.rect, macRect), c.english);
    setCurrentAppLanguage(AppLanguage::simplifiedChinese);
    EXPECT_EQ(ArrangementCanvasView::placeText(c.rect, macRect), c.chinese);
  }
  setCurrentAppLanguage(saved);
}

TEST_F(ArrangementCanvasViewTest, MirrorButtonsSelectTheirIPadAndFollowTheSelection) {
  // A Mac tile of 160 × 100 view points: 800 × 500 at the largest zoom.
  canvas().setItems({{"mac", Kind::mac, "Studio", "", {0, 0, 800, 500}, false, false}});
  ASSERT_DOUBLE_EQ(canvas().viewport().zoom, 0.2);
  canvas().setMirrors({{"m1", "One", false}, {"m2", "Two", false}, {"m3", "Three", false}});
  auto buttons = canvas().mirrorButtons();
  ASSERT_EQ(buttons.size(), 3u);

  const QRectF tile = *canvas().displayedViewRect("mac");
  const double height = (160.0 - 12 - 8) / 3 / (52.0 / 21.0);  // ≈ 18.85
  for (auto* button : buttons) {
    EXPECT_NEAR(button->height(), height, 1.0);
    EXPECT_NEAR(button->width(), height * 52 / 21, 1.0);
    EXPECT_NEAR(button->geometry().bottom() + 1, tile.bottom() - 6, 1.0);
  }
  EXPECT_NEAR(buttons[2]->geometry().right() + 1, tile.right() - 6, 1.0);
  EXPECT_LT(buttons[0]->geometry().right(), buttons[1]->geometry().left());
  EXPECT_EQ(buttons[0]->accessibleName().toStdString(), "One");
  EXPECT_EQ(buttons[0]->accessibleDescription().toStdString(), "Mirroring this computer");

  QTest::mouseClick(buttons[1], Qt::LeftButton);
  EXPECT_EQ(selected, std::vector<std::string>{"m2"});
  EXPECT_TRUE(buttons[1]->isChecked());

  canvas().setSelectedID("m3");
  EXPECT_FALSE(buttons[1]->isChecked());
  EXPECT_TRUE(buttons[2]->isChecked());

  // A portrait mirror is taller than it is wide.
  canvas().setMirrors({{"m1", "One", true}});
  buttons = canvas().mirrorButtons();
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_GT(buttons[0]->height(), buttons[0]->width());

  // An iPad's name is shown as written and makes no keyboard shortcut.
  canvas().setItems({{"mac", Kind::mac, "Studio", "", {0, 0, 1600, 1000}, false, false}});
  canvas().setMirrors({{"m1", "R&D", false}});
  buttons = canvas().mirrorButtons();
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->text().toStdString(), "R&&D");
}

TEST_F(ArrangementCanvasViewTest, ToolTipIsTheTitleOfTheTileOnTop) {
  canvas().setItems({mac(), {"pad", Kind::ipad, "On top", "", {1000, 100, 1024, 768}, false, false}});
  const auto& viewport = canvas().viewport();
  const QPointF shared(viewport.viewX(1200), viewport.viewY(300));  // inside both tiles
  EXPECT_EQ(canvas().toolTipAt(shared), "On top");
  EXPECT_EQ(canvas().toolTipAt(QPointF(viewport.viewX(100), viewport.viewY(100))), "Studio");
  EXPECT_EQ(canvas().toolTipAt(QPointF(2, 2)), "");
}

// The canvas speaks the interface language: an English window hears English.
TEST_F(ArrangementCanvasViewTest, AccessibilityListsTilesThenMirrorButtonsInTheInterfaceLanguage) {
  struct Case {
    AppLanguage language;
    const char* group;
    const char* mac;
    const char* pad;
    const char* fixedPad;
    const char* padPlace;
    const char* mirror;
  };
  const Case cases[] = {
      // The name gives the display's size; the picture's pixels follow where they differ.
      {AppLanguage::english, "Display arrangement", "Studio, Main display, 1440 × 900",
       "Desk iPad, Draggable, arrow keys nudge, 1024 × 768, picture 2048 × 1536",
       "Desk iPad, iPad, 1024 × 768, picture 2048 × 1536", "Right of the main display, touching it, top edges level.",
       "Sofa iPad"},
      {AppLanguage::simplifiedChinese, "桌面排列", "Studio，主屏，1440 × 900",
       "Desk iPad，可拖动，方向键微调，1024 × 768，画面 2048 × 1536", "Desk iPad，iPad，1024 × 768，画面 2048 × 1536",
       "在主屏右侧，紧贴主屏，顶边对齐。", "Sofa iPad"},
  };
  const AppLanguage saved = currentAppLanguage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    setCurrentAppLanguage(c.language);
    canvas().setItems({mac(), ipad()});
    canvas().setMirrors({});
    canvas().setMirrors({{"m1", "Sofa iPad", false}});
    canvas().setSelectedID("pad");
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&canvas());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name).toStdString(), c.group);
    ASSERT_EQ(group->childCount(), 3);

    QAccessibleInterface* macTile = group->child(0);
    QAccessibleInterface* padTile = group->child(1);
    EXPECT_EQ(macTile->role(), QAccessible::Button);
    EXPECT_EQ(macTile->text(QAccessible::Name).toStdString(), c.mac);
    EXPECT_EQ(padTile->text(QAccessible::Name).toStdString(), c.pad);
    EXPECT_EQ(padTile->text(QAccessible::Description).toStdString(), c.padPlace);
    EXPECT_TRUE(padTile->state().selected);
    EXPECT_FALSE(macTile->state().selected);
    EXPECT_EQ(padTile->parent(), group);
    EXPECT_EQ(group->indexOfChild(padTile), 1);
    const QRect frame = canvas().displayedViewRect("pad")->toAlignedRect();
    EXPECT_EQ(padTile->rect(), QRect(canvas().mapToGlobal(frame.topLeft()), frame.size()));
    EXPECT_EQ(group->child(2)->text(QAccessible::Name).toStdString(), c.mirror);

    canvas().setItems({mac(), ipad(ipadRect, false)});
    EXPECT_EQ(group->child(1)->text(QAccessible::Name).toStdString(), c.fixedPad);
  }
  setCurrentAppLanguage(saved);
}

// --- Drawing ---

QImage drawn(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

bool reddish(QColor c) { return c.alpha() > 150 && c.red() > 200 && c.green() < 110 && c.blue() < 110; }
bool accentish(QColor c) { return c.alpha() > 150 && c.blue() > 200 && c.red() < 80 && c.green() > 90 && c.green() < 170; }

TEST_F(ArrangementCanvasViewTest, SelectedTileIsOutlinedInTheAccentColour) {
  const QRectF pad = *canvas().displayedViewRect("pad");
  const QPoint leftEdgeMiddle(static_cast<int>(pad.left()), static_cast<int>(pad.center().y()));
  EXPECT_FALSE(accentish(drawn(canvas()).pixelColor(leftEdgeMiddle + QPoint(1, 0))));
  canvas().setSelectedID("pad");
  EXPECT_TRUE(accentish(drawn(canvas()).pixelColor(leftEdgeMiddle + QPoint(1, 0))));
}

TEST_F(ArrangementCanvasViewTest, OverlappingDragIsOutlinedRed) {
  const QPoint from = at(centre("pad"));
  press(from);
  moveTo(from - QPoint(60, 0));
  ASSERT_EQ(canvas().feedback(), ArrangementCanvasView::overlapHint());
  const QRectF r = *canvas().displayedViewRect("pad");
  const QImage image = drawn(canvas());
  EXPECT_TRUE(reddish(image.pixelColor(static_cast<int>(r.center().x()), static_cast<int>(r.top()) + 1)));
  // The hint is drawn in the bottom strip.
  bool ink = false;
  for (int x = 12; x < 200; ++x) ink |= image.pixelColor(x, canvas().height() - 12).alpha() > 60;
  EXPECT_TRUE(ink);
  release(from - QPoint(60, 0));
}

TEST_F(ArrangementCanvasViewTest, ZoomFrameOutlinesTheZoomedPartExceptOnOfflineTiles) {
  auto viewport = ZoomViewport::make(0, 0, 5000, 5000);  // the top-left quarter
  ASSERT_TRUE(viewport);
  canvas().setZoomViewports({{"pad", *viewport}});
  const QRectF region = canvas().displayedViewRect("pad")->adjusted(3, 3, -3, -3);
  const QPoint frameRight(static_cast<int>(std::round(region.left() + region.width() / 2)),
                          static_cast<int>(region.top() + region.height() / 4));
  EXPECT_TRUE(reddish(drawn(canvas()).pixelColor(frameRight)));

  auto offline = ipad();
  offline.offline = true;
  offline.movable = false;
  canvas().setItems({mac(), offline});
  const QRectF kept = canvas().displayedViewRect("pad")->adjusted(3, 3, -3, -3);
  const QPoint keptRight(static_cast<int>(std::round(kept.left() + kept.width() / 2)),
                         static_cast<int>(kept.top() + kept.height() / 4));
  EXPECT_FALSE(reddish(drawn(canvas()).pixelColor(keptRight)));
}

TEST_F(ArrangementCanvasViewTest, SelectedMirrorOutlinesItsRegionOnTheMacTile) {
  canvas().setMirrors({{"m1", "Sofa", true}});
  const QRectF face = canvas().displayedViewRect("mac")->adjusted(3, 3, -3, -3);
  const int y = static_cast<int>(face.top() + face.height() * 0.3);
  // A portrait iPad shows the centred portrait part: its left edge lies inside the face.
  const double regionWidth = face.height() * face.height() / face.width();
  const int edge = static_cast<int>(std::round(face.center().x() - regionWidth / 2));
  EXPECT_FALSE(reddish(drawn(canvas()).pixelColor(edge, y)));
  canvas().setSelectedID("m1");
  const QImage image = drawn(canvas());
  EXPECT_TRUE(reddish(image.pixelColor(edge, y)) || reddish(image.pixelColor(edge - 1, y)));
}

// Bright pixels (label text, the menu bar) inside the area.
int brightPixels(const QImage& image, QRect area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      count += c.alpha() > 150 && c.red() > 150 && c.green() > 150 && c.blue() > 150;
    }
  }
  return count;
}

TEST_F(ArrangementCanvasViewTest, MenuBarAndLabelsNeedRoomOnTheTile) {
  struct Case {
    Kind kind;
    std::int64_t width, height;  // global points, drawn at zoom 0.2
    bool menuBar, labels;
  };
  const Case cases[] = {
      {Kind::mac, 1000, 220, false, true},  // 44 high: no menu bar
      {Kind::mac, 1000, 225, true, true},   // 45 high: a menu bar
      {Kind::ipad, 195, 400, false, false}, // 39 wide: no labels
      {Kind::ipad, 400, 125, false, false}, // 25 high: no labels
      {Kind::ipad, 400, 200, false, true},
  };
  for (const Case& c : cases) {
    canvas().setItems({{"t", c.kind, "Title", "", {0, 0, c.width, c.height}, false, false}});
    ASSERT_DOUBLE_EQ(canvas().viewport().zoom, 0.2);
    const QRectF r = *canvas().displayedViewRect("t");
    const QImage image = drawn(canvas());
    const QRect bar(static_cast<int>(r.left() + 8), static_cast<int>(r.top() + 5), static_cast<int>(r.width() - 16), 2);
    EXPECT_EQ(brightPixels(image, bar) > 0, c.menuBar) << c.width << "x" << c.height;
    const QRect middle = r.adjusted(4, 10, -4, -4).toAlignedRect();
    EXPECT_EQ(brightPixels(image, middle) > 0, c.labels) << c.width << "x" << c.height;
  }
}

TEST_F(ArrangementCanvasViewTest, OfflineTileHasADashedOutline) {
  auto outlinePixels = [&](bool offline) {
    auto tile = ipad(ipadRect, false);
    tile.offline = offline;
    canvas().setItems({tile});
    const QRectF r = *canvas().displayedViewRect("pad");
    const QImage image = drawn(canvas());
    int lit = 0;
    const int y = static_cast<int>(std::floor(r.top()));
    // The outline is lighter than the body and the transparent canvas around it.
    for (int x = static_cast<int>(r.left() + 12); x < static_cast<int>(r.right() - 12); ++x) {
      bool outline = false;
      for (int dy = -1; dy <= 1; ++dy) {
        const QColor c = image.pixelColor(x, y + dy);
        outline |= c.alpha() > 200 && c.red() > 70;
      }
      lit += outline;
    }
    return std::pair<int, int>(lit, static_cast<int>(r.width()) - 24);
  };
  const auto [solid, span] = outlinePixels(false);
  const auto [dashed, dashedSpan] = outlinePixels(true);
  EXPECT_GE(solid, span - 1);
  EXPECT_LT(dashed, dashedSpan * 3 / 4);
  EXPECT_GT(dashed, dashedSpan / 3);
}

// Reached with the keyboard, the selected tile holds the focus for assistive
// technology and wears the highlight ring; a nudge it makes is told once, and
// its description carries its new place. A mouse click selects without the ring.
TEST_F(ArrangementCanvasViewTest, KeyboardFocusedTileWearsTheRingAndTellsItsNewPlace) {
  const AppLanguage saved = currentAppLanguage();
  setCurrentAppLanguage(AppLanguage::english);
  host().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host()));
  canvas().setSelectedID("pad");
  canvas().clearFocus();
  QAccessibleInterface* padTile = QAccessible::queryAccessibleInterface(&canvas())->child(1);
  EXPECT_TRUE(padTile->state().focusable);
  EXPECT_FALSE(padTile->state().focused);

  const QColor highlight = canvas().palette().color(QPalette::Active, QPalette::Highlight);
  auto ringShown = [&] {
    // Just outside the tile's left edge, half way down: only the ring is there.
    const QRectF tile = *canvas().displayedViewRect("pad");
    const QColor pixel = drawn(canvas()).pixelColor(static_cast<int>(tile.left() - 4), static_cast<int>(tile.center().y()));
    return std::abs(pixel.red() - highlight.red()) + std::abs(pixel.green() - highlight.green()) +
               std::abs(pixel.blue() - highlight.blue()) < 80;
  };
  canvas().setFocus(Qt::TabFocusReason);
  EXPECT_TRUE(padTile->state().focused);
  EXPECT_TRUE(ringShown());

  key(Qt::Key_Right);
  ASSERT_EQ(moves.size(), 1u);
  canvas().setItems({mac(), ipad(moves[0].second)});
  canvas().finishMove();
  const std::string gap = std::to_string(moves[0].second.x - 1440);
  EXPECT_EQ(padTile->text(QAccessible::Name).toStdString(),
            "Desk iPad, Draggable, arrow keys nudge, 1024 × 768, picture 2048 × 1536");
  EXPECT_EQ(padTile->text(QAccessible::Description).toStdString(),
            "Right of the main display, " + gap + " points away, top edges level.");
  EXPECT_EQ(announced, std::vector<std::string>{padTile->text(QAccessible::Description).toStdString()});

  canvas().clearFocus();
  press(at(centre("pad")));
  release(at(centre("pad")));
  EXPECT_TRUE(canvas().hasFocus());
  EXPECT_FALSE(ringShown());
  setCurrentAppLanguage(saved);
}

// The strip's hints are in the interface language, like every other text.
TEST_F(ArrangementCanvasViewTest, HintsAreInTheInterfaceLanguage) {
  const std::pair<AppLanguage, const char*> cases[] = {
      {AppLanguage::english, "Reached another display or the edge of the canvas."},
      {AppLanguage::simplifiedChinese, "已到达其他屏幕或画布边界。"},
  };
  const AppLanguage saved = currentAppLanguage();
  for (const auto& [language, hint] : cases) {
    setCurrentAppLanguage(language);
    press(at(centre("pad")));
    release(at(centre("pad")));
    // Away from the Mac twice: the second would come too near the canvas's edge.
    key(Qt::Key_Right, Qt::ShiftModifier);
    key(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(canvas().feedback(), std::optional<std::string>(hint));
  }
  setCurrentAppLanguage(saved);
}

}  // namespace
}  // namespace mirava::test
