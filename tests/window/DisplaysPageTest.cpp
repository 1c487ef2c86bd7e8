// The displays page rendered offscreen in the real window: the sidebar's rows,
// statuses and limits, the selection shared by the list and the canvas, the
// settings panel's controls (enabled states, the zoom mapping both ways, and
// exactly one action per control), a drag on the canvas ending in one move
// that stays pending until the shell finishes it, and screenshots.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <algorithm>

#include "ConnectionViewHarness.h"
#include "window/ArrangementCanvasView.h"
#include "window/ConnectionCanvas.h"
#include "window/DisplaySettingsPanel.h"
#include "window/DisplaysPage.h"

namespace mirava::test {
namespace {

using Action = ConnectionView::Action;
using Device = ConnectionView::Device;
using Page = ConnectionView::Page;
using Phase = ConnectionView::ScreenState::Phase;
using ScreenState = ConnectionView::ScreenState;
using State = ConnectionView::State;
using Remembered = State::RememberedDevice;

// Gives a screen in the live phase with a fixed encoded size, so a test changes only the field it
// is about. Leaving out the desktop matters: an extended screen without one gets a row in the list
// but no tile on the canvas.
ScreenState liveScreen(ScreenMode mode, std::optional<ScreenRect> desktop = std::nullopt) {
  ScreenState screen;
  screen.mode = mode;
  screen.phase = Phase::live();
  screen.desktop = desktop;
  screen.encodedSize = ConnectionView::PixelSize{2048, 1536};
  return screen;
}

// Without a screen the device counts as connected but has nothing to control yet. Remote zoom is
// on by default, so a test that wants the slider disabled for lack of it has to turn it off.
Device device(std::string id, std::string name, std::optional<ScreenState> screen = std::nullopt) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.model = "iPad13,16";
  d.system = "iPadOS 17.2";
  d.screen = std::move(screen);
  d.displayedFrame = true;
  d.remoteZoom = true;
  return d;
}

// A running, extended desktop with no iPads. The Mac covers x 0 to 1512 and y 0 to 982, so the
// iPads that other tests place at x 1512 touch its right edge.
State baseState() {
  State state;
  state.macName = "Studio Mac";
  state.mainDisplay = {0, 0, 1512, 982};
  state.permissionGranted = true;
  state.running = true;
  state.displayConfirmed = true;
  state.displayMode = DisplayMode::extended;
  return state;
}

// Each test gets its own window, whose harness collects what the page sends in window.actions. The
// helpers search for their widget on every call instead of storing it, because a render may
// replace rows and panels; call them again after a state change rather than keep the pointer.
class DisplaysPageTest : public ::testing::Test {
 protected:
  ConnectionViewHarness window;

  // Shows the state on the displays page (the navigation brings a first iPad there).
  void show(const State& state) {
    // The state goes in before the navigation, so the page is first built from the data under
    // test. Later calls find the page already open and only update it.
    window.update(state);
    if (window.view().page() != Page::connected) {
      window.view().navigate(Page::connected);
      ConnectionViewHarness::settle();
    }
    // A fatal assertion inside a helper leaves only the helper, so a test goes on after this
    // failure and its later lookups may then fail as well.
    ASSERT_EQ(window.view().page(), Page::connected);
  }

  QWidget* content() { return window.view().content(); }
  ArrangementCanvasView& canvas() { return arrangementCanvas(window.view()); }

  // The settings panel under the arrangement: the content's panel at x 240, 664 wide.
  ConnectionCanvas* settingsPanel() {
    // Only direct children are searched, so canvases nested inside a panel cannot match. The panel
    // has no name to look for and is recognised by its place and width; a layout change that moves
    // it must change these two numbers too, or the helper returns null.
    for (auto* panel : content()->findChildren<ConnectionCanvas*>(Qt::FindDirectChildrenOnly)) {
      if (panel->isVisibleTo(&window.view()) && panel->x() == 240 && panel->width() == 664) return panel;
    }
    return nullptr;
  }
  QWidget* list() {
    // Returns the widget inside the scroll area, not the area itself, so the row positions checked
    // in the tests are relative to the list's content and do not depend on scrolling.
    auto areas = window.visible<QScrollArea>(content());
    return areas.empty() ? nullptr : areas.front()->widget();
  }
  // A row's accessible name is its title, a comma and its status, as in "Studio Mac, Main display
  // · 1512 × 982". Matching the title with the comma keeps "Desk" from finding "Desk iPad"; rfind
  // with position 0 is a starts-with test.
  ConnectionButton* row(const std::string& name) {
    for (auto* button : window.visible<ConnectionButton>(list())) {
      if (button->accessibleName().toStdString().rfind(name + ", ", 0) == 0) return button;
    }
    return nullptr;
  }
  // The device's name follows this prefix in the accessible name, so matching the prefix finds the
  // menu whichever device is selected.
  QToolButton* deviceMenu() {
    for (auto* button : window.visible<QToolButton>(settingsPanel())) {
      if (button->accessibleName().startsWith("More actions for ")) return button;
    }
    return nullptr;
  }
  // Null when the selected screen has no zoom control, which several tests expect.
  QSlider* slider() {
    auto sliders = window.visible<QSlider>(settingsPanel());
    return sliders.empty() ? nullptr : sliders.front();
  }
  // The accessible name joins the pair's label and the segment's title, as in "Display mode
  // Extend", so equal titles in different pairs would stay apart.
  ConnectionButton* segment(const std::string& pairAndTitle) {
    return window.button(pairAndTitle, settingsPanel());
  }
};

TEST_F(DisplaysPageTest, WithoutIPadsTheMacRowIsListedAndSelected) {
  window.update(baseState());
  // No iPad is there to bring the page up, so the test goes to it itself.
  window.view().navigate(Page::connected);
  ConnectionViewHarness::settle();

  EXPECT_EQ(window.view().selectedScreenID(), "mac");
  auto* header = window.label("Connected devices (0/3)", list());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->geometry(), QRect(4, 0, 198, 20));
  // The fixed part of the list's layout: with no iPad rows this heading sits at 30 and the Mac's
  // row at 56. Each iPad row pushes both down by 46.
  EXPECT_EQ(window.label("Computer and external displays", list())->geometry().y(), 30);
  auto* mac = row("Studio Mac");
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->geometry(), QRect(0, 56, 194, 42));
  EXPECT_TRUE(mac->isOn());
  EXPECT_EQ(mac->accessibleName().toStdString(), "Studio Mac, Main display · 1512 × 982");
  EXPECT_NE(window.label("Remembered: 0 · Limit: 3"), nullptr);
  EXPECT_TRUE(window.button("Add iPad")->isEnabled());
  // The list is 428 high while a slot is free; the next test expects 370 once the notice about
  // full slots is shown.
  EXPECT_EQ(window.visible<QScrollArea>(content()).front()->height(), 428);
  EXPECT_NE(window.label("Managed by the system. Select an iPad to change its display or quality.", settingsPanel()),
            nullptr);
  EXPECT_NE(window.label("Drag to place · applied when you let go"), nullptr);
}

TEST_F(DisplaysPageTest, RowsCountConnectedAndRememberedIPadsAgainstTheLimit) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  // The three flags are online, blocked and automatic reconnection. The blocked record must get no
  // row and must not count, so three records give "Remembered: 2".
  state.rememberedDevices = {{"a", "Desk iPad", true, false, true}, {"b", "Kitchen iPad", false, false, false},
                             {"c", "Blocked iPad", false, true, false}};
  state.externalDisplays = {{"2", "Studio Display", {-2560, 0, 2560, 1440}}};
  show(state);

  EXPECT_NE(window.label("Connected devices (1/3)", list()), nullptr);
  EXPECT_NE(window.label("Remembered: 2 · Limit: 3"), nullptr);
  ASSERT_NE(row("Desk iPad"), nullptr);
  EXPECT_EQ(row("Desk iPad")->geometry().y(), 24);
  // One row pitch of 46 below the connected iPad: 24 + 46 = 70.
  EXPECT_EQ(row("Kitchen iPad")->geometry().y(), 70);
  EXPECT_EQ(row("Kitchen iPad")->accessibleName().toStdString(), "Kitchen iPad, Offline · remembered");
  EXPECT_EQ(row("Blocked iPad"), nullptr);
  // Two iPad rows are listed, so the heading moves to 2 * 46 + 30 = 122 and the Mac to 148. The
  // external display follows one more pitch down, at 194.
  EXPECT_EQ(window.label("Computer and external displays", list())->geometry().y(), 2 * 46 + 30);
  EXPECT_EQ(row("Studio Mac")->geometry().y(), 2 * 46 + 56);
  EXPECT_EQ(row("Studio Display")->geometry().y(), 3 * 46 + 56);
  EXPECT_EQ(window.label("Extended · Standard", list())->color(), WindowColor::systemGreen());
  // Nothing was clicked: the first iPad is selected on its own once it appears.
  EXPECT_EQ(window.view().selectedScreenID(), "a");
  EXPECT_TRUE(row("Desk iPad")->isOn());

  // A third remembered iPad fills the slots.
  state.rememberedDevices.push_back({"d", "Sofa iPad", false, false, false});
  show(state);
  auto* add = window.button("Add iPad");
  // Only one iPad is connected, yet the button is disabled, because remembered records that are
  // not blocked also take up slots: Desk, Kitchen and Sofa make three of three.
  EXPECT_FALSE(add->isEnabled());
  EXPECT_EQ(add->toolTip().toStdString().find("Remove an offline record to make room.") != std::string::npos, true);
  EXPECT_EQ(window.visible<QScrollArea>(content()).front()->height(), 370);
  EXPECT_NE(window.label("All slots are in use. Remove an offline device to pair another."), nullptr);
}

TEST_F(DisplaysPageTest, RowAndTileClicksShareOneSelection) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  show(state);
  // Kept to prove later that selecting a tile does not replace the canvas; the click is still
  // being handled by that very object when the render happens.
  ArrangementCanvasView* kept = &canvas();

  window.click(row("Studio Mac"));
  EXPECT_EQ(window.view().selectedScreenID(), "mac");
  EXPECT_TRUE(row("Studio Mac")->isOn());
  EXPECT_EQ(canvas().selectedID(), "mac");

  // The selected row again: no render, the same widgets stay.
  QPointer<ConnectionButton> same = row("Studio Mac");
  window.click(same);
  EXPECT_TRUE(same);

  // A tile click selects through the canvas, which survives the render it causes.
  const QPoint tile = canvas().displayedViewRect("a")->center().toPoint();
  QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::NoModifier, tile);
  ConnectionViewHarness::settle();
  EXPECT_EQ(window.view().selectedScreenID(), "a");
  EXPECT_TRUE(row("Desk iPad")->isOn());
  EXPECT_EQ(&canvas(), kept);
  // Selecting is local to the window and must not reach the shell as an action.
  EXPECT_TRUE(window.actions.empty());

  // The selected device gone: back to "mac".
  state.devices.clear();
  // The same id moves from the connected devices to the reconnecting ones, so the selection still
  // has a row to point at and stays on "a".
  state.reconnecting = {{"a", "Desk iPad", ScreenRect{1512, 0, 1180, 820}}};
  window.update(state);
  window.view().navigate(Page::connected);
  ConnectionViewHarness::settle();
  EXPECT_EQ(window.view().selectedScreenID(), "a");  // now the reconnecting row
  EXPECT_NE(window.label("Reconnecting · position kept", list()), nullptr);
}

// Choosing an iPad tile while the Mac is selected grows the settings panel
// under the canvas during the press; the release of that click fits the
// canvas to its new height, so every tile is drawn inside it and the arrow
// keys move the iPad.
TEST_F(DisplaysPageTest, AClickThatShrinksTheCanvasFitsItOnRelease) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  // With this display above the Mac the desktop is 3542 high (from -2560 to 982) and 2692 wide, so
  // a lower canvas forces a smaller zoom.
  state.externalDisplays = {{"2", "Studio Display", {0, -2560, 1440, 2560}}};  // portrait, above: height sets the scale
  show(state);
  window.click(row("Studio Mac"));
  ASSERT_EQ(window.view().selectedScreenID(), "mac");
  const int tall = canvas().height();
  // A copy taken before the click, to compare with the viewport after the canvas has shrunk.
  const auto wide = canvas().viewport();

  const QPoint tile = canvas().displayedViewRect("a")->center().toPoint();
  QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::NoModifier, tile);
  ConnectionViewHarness::settle();
  ASSERT_EQ(window.view().selectedScreenID(), "a");
  // The iPad's settings take 45 more than the Mac's panel, and the canvas above gives up that
  // height.
  EXPECT_EQ(canvas().height(), tall - 45);
  EXPECT_LT(canvas().viewport().zoom, wide.zoom);
  // The tiles must keep at least 6 pixels from the canvas's edge, not merely lie inside it. Tiles
  // still laid out for the taller canvas would fail here.
  const QRectF inside = QRectF(canvas().rect()).adjusted(6, 6, -6, -6);
  for (const auto& item : canvas().items()) {
    EXPECT_TRUE(inside.contains(*canvas().displayedViewRect(item.id))) << item.id;
  }

  canvas().setFocus();
  // The iPad is 820 high beside a Mac of 982, so it can slide down and still share an edge. The
  // nudge therefore has to produce a move and not the hint for a refused one.
  QTest::keyClick(&canvas(), Qt::Key_Down);
  ASSERT_EQ(window.actions.size(), 1u);
  EXPECT_EQ(window.actions[0].kind, Action::Case::moveScreen);
  EXPECT_NE(canvas().feedback(), ArrangementCanvasView::refusedNudgeHint());
}

TEST_F(DisplaysPageTest, DragOnTheCanvasSendsOneMoveThatStaysPendingUntilFinished) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  show(state);
  ArrangementCanvasView* kept = &canvas();
  const QPoint from = canvas().displayedViewRect("a")->center().toPoint();
  // Mostly downward, along the Mac's right edge, so the iPad has a new place to land in.
  const QPoint to = from + QPoint(30, 60);

  QTest::mousePress(&canvas(), Qt::LeftButton, Qt::NoModifier, from);
  // Pending work runs between press and drag, so anything the press sets off happens while the
  // button is still held, as it would with a real mouse.
  ConnectionViewHarness::settle();
  for (QPoint step : {from + QPoint(10, 20), to}) {
    // A move event changes no button, so the button argument is NoButton, while the held left
    // button is given in the buttons argument; that second value is what marks the move as a drag.
    QMouseEvent move(QEvent::MouseMove, step, canvas().mapToGlobal(step), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas(), &move);
  }
  QTest::mouseRelease(&canvas(), Qt::LeftButton, Qt::NoModifier, to);
  ConnectionViewHarness::settle();

  ASSERT_EQ(window.actions.size(), 1u);
  EXPECT_EQ(window.actions[0].kind, Action::Case::moveScreen);
  // The tile may not land exactly where the pointer let go, so the expected origin is read from
  // the canvas. The comparison then says that what is drawn is what was sent.
  const auto moved = canvas().displayedRect("a");
  ASSERT_TRUE(moved);
  EXPECT_EQ(window.actions[0], Action::moveScreen("a", ScreenOrigin{static_cast<int>(moved->x),
                                                                    static_cast<int>(moved->y)}));
  EXPECT_TRUE(canvas().movePending());

  // A refresh before the shell finishes keeps the tile where it was dropped.
  state.status = "";
  // This state still carries the old desktop at 1512, 0. Without the pending move, the refresh
  // would put the tile back there.
  state.busy = true;
  window.update(state);
  EXPECT_EQ(&canvas(), kept);
  EXPECT_TRUE(canvas().movePending());
  EXPECT_EQ(canvas().displayedRect("a"), moved);

  // Finishing ends the pending state only. It must not send the move a second time, so the action
  // count stays at one.
  window.view().finishScreenMove();
  EXPECT_FALSE(canvas().movePending());
  EXPECT_EQ(window.actions.size(), 1u);
}

// A segment reads as one radio button of its pair, checked while chosen, and
// pressing it from assistive technology chooses it.
TEST_F(DisplaysPageTest, SegmentsTellAssistiveTechnologyWhichOneIsChosen) {
  State state = baseState();
  ScreenState screen = liveScreen(ScreenMode::mirror, ScreenRect{1512, 0, 1180, 820});
  // Differs from the values the expectations list as unchosen, so both pairs have their second
  // segment checked. The orientation is left at its default, which reads as Landscape.
  screen.quality = ScreenQuality::hd;
  state.devices = {device("a", "Desk iPad", screen)};
  show(state);
  struct Case {
    const char* name;
    bool checked;
  };
  // Both halves of each pair are checked, so a pair with two chosen segments, or none, fails.
  for (const Case c : {Case{"Display mode Extend", false}, Case{"Display mode Mirror", true},
                       Case{"Display quality Standard", false}, Case{"Display quality High", true},
                       Case{"Orientation Landscape", true}, Case{"Orientation Portrait", false}}) {
    ASSERT_NE(segment(c.name), nullptr) << c.name;
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(segment(c.name));
    ASSERT_TRUE(element) << c.name;
    EXPECT_EQ(element->role(), QAccessible::RadioButton) << c.name;
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), c.name);
    EXPECT_TRUE(element->state().checkable) << c.name;
    EXPECT_EQ(element->state().checked, c.checked) << c.name;
    EXPECT_EQ(element->text(QAccessible::Description), QString()) << c.name;
  }
  // Other buttons stay plain buttons.
  QAccessibleInterface* disconnect = QAccessible::queryAccessibleInterface(window.button("Disconnect Desk iPad"));
  EXPECT_EQ(disconnect->role(), QAccessible::Button);
  EXPECT_FALSE(disconnect->state().checkable);

  QAccessibleInterface* extend = QAccessible::queryAccessibleInterface(segment("Display mode Extend"));
  ASSERT_TRUE(extend->actionInterface());
  // Assistive technology can use only the actions an element lists, so press has to be offered
  // before it is tried.
  ASSERT_TRUE(extend->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  // The screen is mirrored, so pressing Extend is a real change and sends the same single action
  // as a mouse click would.
  extend->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ConnectionViewHarness::settle();
  ASSERT_EQ(window.actions.size(), 1u);
  EXPECT_EQ(window.actions[0], Action::setScreenMode("a", ScreenMode::extend));
}

TEST_F(DisplaysPageTest, ControlsAreEnabledByTheScreenAndTheBusyFlag) {
  State state = baseState();
  // Without a screen the mode and quality segments are shown but disabled, with Extend drawn as
  // chosen. Zoom, orientation and Retry are missing altogether, while disconnecting and the device
  // menu still work.
  state.devices = {device("a", "Desk iPad")};  // no screen yet
  show(state);
  for (const char* name : {"Display mode Extend", "Display mode Mirror", "Display quality Standard",
                           "Display quality High"}) {
    ASSERT_NE(segment(name), nullptr) << name;
    EXPECT_FALSE(segment(name)->isEnabled()) << name;
  }
  EXPECT_TRUE(segment("Display mode Extend")->isOn());
  EXPECT_EQ(slider(), nullptr);
  EXPECT_EQ(segment("Orientation Landscape"), nullptr);
  EXPECT_EQ(window.button("Retry", settingsPanel()), nullptr);
  EXPECT_NE(window.button("Disconnect Desk iPad", settingsPanel()), nullptr);
  ASSERT_NE(deviceMenu(), nullptr);
  EXPECT_EQ(deviceMenu()->menu()->actions().size(), 1);  // Block only

  // Degraded: mirroring instead of extending.
  ScreenState degraded = liveScreen(ScreenMode::mirror);
  // A degraded screen already mirrors, so Extend is locked while Mirror stays enabled and chosen,
  // and a message explains why.
  degraded.degraded = true;
  state.devices[0].screen = degraded;
  show(state);
  EXPECT_FALSE(segment("Display mode Extend")->isEnabled());
  EXPECT_TRUE(segment("Display mode Mirror")->isEnabled());
  EXPECT_TRUE(segment("Display mode Mirror")->isOn());
  auto* message = window.label("Extended displays are unavailable; mirroring this computer.", settingsPanel());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->y(), 124);

  // Busy: every segment and the slider are disabled.
  state.busy = true;
  show(state);
  for (auto* button : window.visible<ConnectionButton>(settingsPanel())) {
    // Other buttons in the panel, such as Disconnect, are of the same class, so the style picks
    // out the segments that the busy flag must disable.
    if (button->style() == ConnectionButton::Style::segment) {
      EXPECT_FALSE(button->isEnabled());
    }
  }
  EXPECT_FALSE(slider()->isEnabled());

  // An app that takes no zoom commands: disabled with the update hint.
  state.busy = false;
  // The busy flag is cleared first, so a disabled slider can only come from the missing zoom
  // support.
  state.devices[0].remoteZoom = false;
  show(state);
  EXPECT_FALSE(slider()->isEnabled());
  EXPECT_NE(slider()->toolTip().indexOf("Update Mirava on this device to control zoom."), -1);
}

TEST_F(DisplaysPageTest, ZoomFollowsTheReportedViewportWithoutSendingIt) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  show(state);
  ASSERT_NE(slider(), nullptr);
  // The slider counts in steps of two percent, so its lowest value of 50 reads 100% and its
  // highest of 200 reads 400%.
  EXPECT_EQ(slider()->value(), 50);
  EXPECT_EQ(window.view().zoomLabel->text(), "100%");

  struct Case {
    std::uint16_t right, bottom;
    int value;
    const char* label;
  };
  // Measured against a full extent of 10000, a width of 2500 is a quarter, so 400% and slider
  // value 200; the height of 5000 alone would give only 200%, so the larger zoom counts. A square
  // of 4000 gives 10000 / 4000 = 2.5, so 250% and value 125.
  for (const Case& c : {Case{2500, 5000, 200, "400%"}, Case{4000, 4000, 125, "250%"}}) {
    window.view().updateZoomViewports({{"a", *ZoomViewport::make(0, 0, c.right, c.bottom)}});
    EXPECT_EQ(slider()->value(), c.value);
    EXPECT_EQ(window.view().zoomLabel->text(), c.label);
  }
  // A new render places the slider at the reported zoom, too.
  state.status = "Refreshed";
  show(state);
  EXPECT_EQ(slider()->value(), 125);
  // Moving the slider to a reported zoom must not count as the user's step, or each report would
  // be sent back to the iPad as a new command.
  EXPECT_TRUE(window.actions.empty());

  // The user's step sends the new zoom once, and the label follows.
  slider()->setFocus();
  // One key press is one slider step: 125 becomes 126, which the label shows as 252%.
  QTest::keyClick(slider(), Qt::Key_Right);
  ASSERT_EQ(window.actions.size(), 1u);
  EXPECT_EQ(window.actions[0], Action::setZoom("a", 126));
  EXPECT_EQ(window.view().zoomLabel->text(), "252%");

  // A slider that is no longer the window's sends nothing.
  QSlider stale(Qt::Horizontal);
  // The range is the real slider's, so its value would be a valid zoom. It is refused because it
  // is not the slider the window holds now.
  stale.setRange(50, 200);
  DisplaySettingsPanel::changeZoom(window.view(), &stale);
  EXPECT_EQ(window.actions.size(), 1u);
}

// The wheel scrolls the page past the zoom slider; only a slider the user
// has focused takes it, as one step of zoom.
TEST_F(DisplaysPageTest, ZoomSliderTakesTheWheelOnlyWhenFocused) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  show(state);
  // Starts in the middle of the range. At the minimum of 50 this downward wheel step could not
  // lower the value, and the test could not tell whether the slider took it.
  window.view().updateZoomViewports({{"a", *ZoomViewport::make(0, 0, 4000, 4000)}});
  // Makes the content taller than the window, so the page has somewhere to scroll.
  window.view().setContentHeight(1500);
  ConnectionViewHarness::settle();
  QScrollBar* scroller = window.view().scrollArea()->verticalScrollBar();
  ASSERT_NE(slider(), nullptr);
  ASSERT_EQ(slider()->value(), 125);
  ASSERT_FALSE(slider()->hasFocus());

  window.wheelOver(slider());
  EXPECT_EQ(slider()->value(), 125);
  EXPECT_GT(scroller->value(), 0);
  EXPECT_TRUE(window.actions.empty());

  // Remembered so that the second wheel step can be shown to stop at the slider and leave the page
  // where it is.
  const int scrolled = scroller->value();
  slider()->setFocus();
  window.wheelOver(slider());
  EXPECT_EQ(scroller->value(), scrolled);
  ASSERT_EQ(window.actions.size(), 1u);
  EXPECT_EQ(window.actions[0].kind, Action::Case::setZoom);
  // The slider ends at 200, so its value fits in the eight bits of the action.
  EXPECT_EQ(window.actions[0], Action::setZoom("a", static_cast<std::uint8_t>(slider()->value())));
  EXPECT_LT(slider()->value(), 125);
}

TEST_F(DisplaysPageTest, EachControlSendsExactlyItsAction) {
  State state = baseState();
  ScreenState failed = liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820});
  // A failed screen brings the Retry button and still keeps the mode, quality and orientation
  // controls, so one state covers every button in the table.
  failed.phase = Phase::failed("The display could not be configured.");
  state.devices = {device("a", "Desk iPad", failed)};
  show(state);
  EXPECT_NE(window.label("Could not create the display", settingsPanel()), nullptr);

  struct Click {
    const char* button;
    Action expected;
  };
  // The window gets no new state between these clicks: each button has to send its own action
  // without waiting for the shell's answer to the one before.
  const Click clicks[] = {
      {"Display mode Mirror", Action::setScreenMode("a", ScreenMode::mirror)},
      {"Display mode Extend", Action::setScreenMode("a", ScreenMode::extend)},
      {"Display quality High", Action::setScreenQuality("a", ScreenQuality::hd)},
      {"Orientation Portrait", Action::setOrientation("a", ScreenOrientation::portrait)},
      {"Retry", Action::retryScreen("a")},
      {"Disconnect Desk iPad", Action::disconnectDevice("a")},
  };
  for (const Click& click : clicks) {
    // Cleared before each click, so a count of one belongs to this button alone.
    window.actions.clear();
    auto* button = window.button(click.button, settingsPanel());
    ASSERT_NE(button, nullptr) << click.button;
    window.click(button);
    ASSERT_EQ(window.actions.size(), 1u) << click.button;
    EXPECT_EQ(window.actions[0], click.expected) << click.button;
  }

  // The device menu opens only when its button is pressed.
  EXPECT_FALSE(deviceMenu()->menu()->isVisible());
  window.actions.clear();
  // Triggering the entry directly tests what it sends without opening a popup.
  deviceMenu()->menu()->actions().front()->trigger();
  EXPECT_EQ(window.actions, std::vector<Action>{Action::blockDevice("a")});
}

TEST_F(DisplaysPageTest, SavedDevicePanelOffersReconnectAndForget) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad")};
  state.rememberedDevices = {{"a", "Desk iPad", true, false, true}, {"b", "Kitchen iPad", false, false, false}};
  show(state);
  // The connected iPad is selected at first, so the saved one has to be chosen before its panel
  // appears.
  window.click(row("Kitchen iPad"));
  ASSERT_EQ(window.view().selectedScreenID(), "b");
  EXPECT_NE(window.label("Offline · Display settings saved", settingsPanel()), nullptr);

  auto boxes = window.visible<QCheckBox>(settingsPanel());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(boxes[0]->isChecked());
  window.click(boxes[0]);
  // The record was saved with automatic reconnection off, so the click asks for it to be turned
  // on.
  EXPECT_EQ(window.actions, std::vector<Action>{Action::setAutoReconnect("b", true)});

  auto items = deviceMenu()->menu()->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[1]->text(), "Forget device");
  EXPECT_TRUE(items[1]->isEnabled());
  window.actions.clear();
  items[1]->trigger();
  EXPECT_EQ(window.actions, std::vector<Action>{Action::forgetDevice("b")});

  // Online (waiting for approval): it cannot be forgotten.
  state.rememberedDevices[1].online = true;
  show(state);
  EXPECT_FALSE(deviceMenu()->menu()->actions()[1]->isEnabled());

  // Controls that carry no device id send nothing.
  window.actions.clear();
  QCheckBox bare;
  DisplaySettingsPanel::toggleSavedReconnect(window.view(), &bare);
  QAction numbered;
  // A number is a harder case than no data at all: QVariant would readily turn 7 into the text
  // "7", so a handler that only converted the data would send it as a device id.
  numbered.setData(7);
  DisplaySettingsPanel::blockFromMenu(window.view(), &numbered);
  DisplaySettingsPanel::forgetFromMenu(window.view(), &numbered);
  EXPECT_TRUE(window.actions.empty());
}

TEST_F(DisplaysPageTest, CanvasShowsExtendedTilesAndMirrors) {
  State state = baseState();
  ScreenState pending = liveScreen(ScreenMode::extend);  // extend without a desktop: a row, no tile
  ScreenState mirror = liveScreen(ScreenMode::mirror);
  // Differs from the size the helper gives every other screen, so the Mac's detail below can only
  // have come from this iPad.
  mirror.encodedSize = ConnectionView::PixelSize{1536, 1152};
  ScreenState starting = liveScreen(ScreenMode::mirror);
  starting.phase = Phase::starting();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820})),
                   device("b", "Sofa iPad", mirror), device("c", "Spare iPad", pending),
                   device("d", "Slow iPad", starting)};
  show(state);

  std::vector<std::string> ids;
  for (const auto& item : canvas().items()) ids.push_back(item.id);
  // The parentheses keep the commas of the braced list from being read as separate macro
  // arguments. Only the Mac and the extended iPad with a desktop have tiles.
  EXPECT_EQ(ids, (std::vector<std::string>{"mac", "a"}));
  // The starting iPad is set to mirror too, but it is not live yet and so is not listed among the
  // mirrors.
  ASSERT_EQ(canvas().mirrors().size(), 1u);
  EXPECT_EQ(canvas().mirrors()[0].id, "b");
  EXPECT_EQ(canvas().items()[0].detail, "1512 × 982");

  window.click(row("Sofa iPad"));
  // While a mirroring iPad is selected, the Mac's tile shows the size encoded for that iPad
  // instead of the Mac's own resolution.
  EXPECT_EQ(canvas().items()[0].detail, "1536 × 1152");
  EXPECT_TRUE(canvas().mirrorButtons()[0]->isChecked());
}

TEST_F(DisplaysPageTest, PanelsOfDisplaysAndKeptScreens) {
  State state = baseState();
  state.devices = {device("a", "Desk iPad", liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  state.externalDisplays = {{"2", "Studio Display", {-2560, 0, 2560, 1440}}};
  // Placed right under the Mac, whose lower edge is at 982, and given an id that no connected
  // device has.
  state.reconnecting = {{"k", "Kept iPad", ScreenRect{0, 982, 1024, 768}}};
  show(state);
  struct Case {
    const char* row;
    const char* title;
    const char* line;
  };
  for (const Case& c : {Case{"Studio Display", "Studio Display", "External display · 2560 × 1440"},
                        Case{"Studio Mac", "Studio Mac", "Main display · 1512 × 982"},
                        Case{"Kept iPad", "Kept iPad",
                             "Reconnecting. The display and its position are kept for a short while."}}) {
    window.click(row(c.row));
    EXPECT_NE(window.label(c.title, settingsPanel()), nullptr) << c.row;
    EXPECT_NE(window.label(c.line, settingsPanel()), nullptr) << c.row;
    EXPECT_EQ(window.visible<QSlider>(settingsPanel()).size(), 0u) << c.row;
    // The window's own pointer must be cleared with the panel, since zoom reports and slider
    // changes go by it and would otherwise reach a slider that is gone.
    EXPECT_EQ(window.view().zoomSlider, nullptr) << c.row;
  }
  // The kept screen stays on the canvas, not movable and drawn offline.
  ASSERT_EQ(canvas().items().size(), 4u);
  // The kept screen comes last, after the Mac, the connected iPad and the external display.
  EXPECT_TRUE(canvas().items()[3].offline);
  EXPECT_FALSE(canvas().items()[3].movable);

  state.displayMode = DisplayMode::mirrorFallback;
  show(state);
  EXPECT_NE(window.label("Mirror only · nothing to arrange"), nullptr);
  EXPECT_EQ(window.label("Drag to place · applied when you let go"), nullptr);
  // A desktop that cannot make virtual displays says why.
  state.limitation = "Extended displays need sway · every iPad mirrors";
  show(state);
  EXPECT_NE(window.label(state.limitation), nullptr);
  EXPECT_EQ(window.label("Mirror only · nothing to arrange"), nullptr);
}

TEST_F(DisplaysPageTest, NamesFromTheIPadShowAsPlainText) {
  State state = baseState();
  // Holds both a tag and an ampersand: Qt could take the first for rich text and the second for a
  // shortcut mark.
  const std::string name = "<b>Ann</b> & Co";
  state.devices = {device("a", name, liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820}))};
  show(state);
  EXPECT_NE(window.label(name, list()), nullptr);
  EXPECT_NE(window.label(name, settingsPanel()), nullptr);
  // Qt tooltips switch to rich text when the text looks like markup, so the row's tooltip has to
  // carry the name escaped. The canvas returns the name unescaped.
  EXPECT_NE(row(name)->toolTip().indexOf("&lt;b&gt;Ann&lt;/b&gt; &amp; Co"), -1);
  EXPECT_EQ(canvas().toolTipAt(canvas().displayedViewRect("a")->center()), name);
}

// --- Screenshots of the page, looked at by people ---

State screenshotState(int ipads, bool mirror) {
  // The mirror flag matters only from two iPads on, where the second one mirrors instead of
  // extending. The ids run a, b, c in the order of the devices, which the screenshot test uses to
  // find a device by its letter.
  State state = baseState();
  state.macName = "Lena's MacBook Pro";
  ScreenState first = liveScreen(ScreenMode::extend, ScreenRect{1512, 0, 1180, 820});
  first.quality = ScreenQuality::hd;
  state.devices.push_back(device("a", "Lena's iPad Pro", first));
  if (ipads >= 2) {
    if (mirror) {
      ScreenState mirrored = liveScreen(ScreenMode::mirror);
      mirrored.orientation = ScreenOrientation::portrait;
      state.devices.push_back(device("b", "Kitchen iPad", mirrored));
    } else {
      // From -1024 and 1024 wide, this screen ends at x 0, against the Mac's left edge.
      state.devices.push_back(device("b", "Kitchen iPad", liveScreen(ScreenMode::extend, ScreenRect{-1024, 100, 1024, 768})));
    }
  }
  if (ipads >= 3) {
    state.devices.push_back(device("c", "Studio iPad mini", liveScreen(ScreenMode::extend, ScreenRect{300, 982, 1133, 744})));
    // From y -1440 and 1440 high, the display ends at 0, on top of the Mac, so the picture has a
    // screen on each of its four sides.
    state.externalDisplays = {{"2", "DELL U2720Q", {-524, -1440, 2560, 1440}}};
  }
  // Every connected iPad also gets an online record, so three iPads use up all the slots.
  for (const auto& d : state.devices) state.rememberedDevices.push_back({d.id, d.name, true, false, true});
  return state;
}

TEST_F(DisplaysPageTest, Screenshots) {
  struct Shot {
    const char* name;
    int ipads;
    bool mirror;
    const char* select;
  };
  for (const Shot& shot : {Shot{"displays-one-ipad", 1, false, nullptr}, Shot{"displays-two-ipads", 2, false, nullptr},
                           Shot{"displays-three-ipads", 3, false, "c"}, Shot{"displays-mirror", 2, true, "b"}}) {
    State state = screenshotState(shot.ipads, shot.mirror);
    show(state);
    // The id's letter gives the index, so "c" is device 2. This holds only for ids of one letter
    // in the order in which the state was built.
    if (shot.select) window.click(row(state.devices[shot.select[0] - 'a'].name));
    // Sent after the iPad was selected, so the slider in the picture belongs to it. The area runs
    // from 2000 to 7000, half of 10000, which is a zoom of 200%.
    if (shot.mirror) window.view().updateZoomViewports({{"b", *ZoomViewport::make(2000, 1500, 7000, 6500)}});
    ConnectionViewHarness::settle();
    window.saveScreenshot(shot.name);
  }

  // A remembered iPad that is offline, with its saved settings.
  State state = screenshotState(1, false);
  state.rememberedDevices.push_back({"z", "Travel iPad Air", false, false, true});
  show(state);
  window.click(row("Travel iPad Air"));
  ASSERT_EQ(window.view().selectedScreenID(), "z");
  window.saveScreenshot("displays-saved-device");
}

TEST(DisplaysPageChineseTest, Screenshot) {
  // Not part of the fixture, whose window uses the default language; the language is given when
  // the window is made.
  ConnectionViewHarness window(AppLanguage::simplifiedChinese);
  State state = screenshotState(3, false);
  ScreenState failed = *state.devices[2].screen;
  failed.phase = Phase::failed("无法配置虚拟显示器。");
  state.devices[2].screen = failed;
  // Swaps the third iPad's record for an offline one, which leaves three records and so the full
  // count expected below.
  state.rememberedDevices.pop_back();
  state.rememberedDevices.push_back({"d", "客厅 iPad", false, false, true});
  // The third iPad keeps the place it had while connected, under the Mac, and is taken out of the
  // connected devices so that its id is listed once.
  state.reconnecting = {{"c", "Studio iPad mini", ScreenRect{300, 982, 1133, 744}}};
  state.devices.pop_back();
  window.update(state);
  window.view().setSelectedScreenID("a");
  // The selection is set directly instead of by a click, so the page is rendered by hand before
  // the picture is taken.
  window.view().render();
  ConnectionViewHarness::settle();
  EXPECT_NE(window.label("已记住 3 台 · 名额 3 台"), nullptr);
  window.saveScreenshot("displays-chinese");
}

TEST(DisplaysPageFailedTest, Screenshot) {
  ConnectionViewHarness window;
  State state = screenshotState(1, false);
  ScreenState failed = *state.devices[0].screen;
  failed.phase = Phase::failed("The virtual display could not be configured.");
  // The failure comes with a notice, so the picture shows how both texts fit together.
  failed.notice = "Screen recording may be off for Mirava.";
  state.devices[0].screen = failed;
  window.update(state);
  ASSERT_NE(window.button("Retry"), nullptr);
  window.saveScreenshot("displays-failed");

  // The row's status line is drawn in red.
  auto* status = window.label("Could not create");
  ASSERT_NE(status, nullptr);
  const QImage image = window.grab();
  // The label's rectangle is converted to the view's coordinates, so that it can be used on the
  // grabbed image.
  const QRect area = window.frameInView(status);
  int red = 0;
  // QRect's bottom and right are the last row and column inside the rectangle, hence the inclusive
  // comparisons.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Adds one for each pixel that is clearly red. The loose limits also accept the blended
      // pixels at the edges of the letters, while grey, black and white text all fail.
      red += c.red() > 180 && c.green() < 140 && c.blue() < 140;
    }
  }
  // Thin text covers few pixels, so a small count is enough; asking for more than ten keeps a few
  // stray pixels from passing as red text.
  EXPECT_GT(red, 10);
}

}  // namespace
}  // namespace mirava::test
