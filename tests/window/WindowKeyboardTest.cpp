// The window as a keyboard and screen-reader user meets it: real key events
// through the window system, what Qt's accessibility layer reports (names,
// values, descriptions, focus, notices), and pictures of the focus ring.

#include <gtest/gtest.h>

#include <QAbstractButton>

#include <QAccessible>
#include <QCheckBox>
#include <QScrollArea>
#include <QSlider>
#include <functional>
#include <set>

#include "ConnectionViewHarness.h"
#include "WidgetTestSupport.h"
#include "WindowScenes.h"
#include "window/Announcer.h"
#include "window/ConnectionCanvas.h"
#include "window/PopUpButton.h"
#include "window/SwitchControl.h"

namespace mirava::test {
namespace {

using Action = ConnectionView::Action;
using State = ConnectionView::State;
using Page = ConnectionView::Page;
using Style = ConnectionButton::Style;

// The notices the window gives while one lives: each is the notification
// object shown afresh under a new name (what the accessibility bridge reports).
class Notices : public QObject {
 public:
  explicit Notices(ConnectionView& view) : announcer_(view.announcer()) { announcer_->installEventFilter(this); }
  ~Notices() override {
    if (announcer_) announcer_->removeEventFilter(this);
  }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  std::vector<std::string> notices() const { return shown; }
  std::vector<std::string> shown;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == announcer_ && event->type() == QEvent::Show) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(announcer_.data());
      EXPECT_EQ(face->role(), QAccessible::Notification);
      shown.push_back(face->text(QAccessible::Name).toStdString());
    }
    return false;
  }

 private:
  QPointer<Announcer> announcer_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "[" + part + "]";
  return out;
}

QAccessibleInterface* accessible(QWidget* widget) { return QAccessible::queryAccessibleInterface(widget); }

// What a reader hears as the widget's name.
std::string spokenName(QWidget* widget) {
  QAccessibleInterface* face = widget ? accessible(widget) : nullptr;
  return face ? face->text(QAccessible::Name).toStdString() : std::string();
}

// The scene's window, shown, active and on its page.
void open(ConnectionViewHarness& harness, const WindowScene& scene) {
  State state;
  scene.state(state);
  harness.update(state);
  scene.reach(harness.view());
  ConnectionViewHarness::settle();
}

// Tabs until the focus is on the control with the name; false after a round without it.
bool tabTo(ConnectionViewHarness& harness, const std::string& name) {
  for (int i = 0; i < 40; ++i) {
    if (harness.focusedName() == name) return true;
    harness.key(Qt::Key_Tab);
  }
  return harness.focusedName() == name;
}

// The names of one round of Tab stops, starting from where the focus is.
std::vector<std::string> tabRound(ConnectionViewHarness& harness) {
  std::vector<std::string> names;
  std::set<QWidget*> seen;
  for (int i = 0; i < 60; ++i) {
    harness.key(Qt::Key_Tab);
    QWidget* widget = ConnectionViewHarness::focused();
    if (!widget || seen.count(widget)) break;
    seen.insert(widget);
    names.push_back(spokenName(widget));
  }
  return names;
}

std::size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  auto found = std::find(names.begin(), names.end(), name);
  return static_cast<std::size_t>(found - names.begin());
}

// --- Focus rings ---

bool hasHighlight(const QImage& image, QColor highlight) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (std::abs(pixel.red() - highlight.red()) < 24 && std::abs(pixel.green() - highlight.green()) < 24 &&
          std::abs(pixel.blue() - highlight.blue()) < 24 && pixel.alpha() > 200) {
        return true;
      }
    }
  }
  return false;
}

// Each of our drawn controls, alone in an active window, with and without
// the keyboard focus (another control holds it), light and dark.
TEST(WindowKeyboard, OwnControlsPaintTheHighlightRingOnlyWithKeyboardFocus) {
  qtTestApplication();
  struct Control {
    const char* name;
    std::function<QWidget*(QWidget*)> make;
  };
  auto button = [](Style style, const char* title) {
    return [style, title](QWidget* parent) -> QWidget* {
      auto* made = new ConnectionButton(parent, title, style);
      if (style == Style::icon) made->setSymbol("gearshape");
      if (style == Style::segment) made->setOn(true);
      return made;
    };
  };
  const Control controls[] = {
      {"normal", button(Style::normal, "Done")},
      {"primary", button(Style::primary, "Allow connection")},
      {"link", button(Style::link, "‹ Back")},
      {"icon", button(Style::icon, "")},
      {"segment", button(Style::segment, "High")},
      {"management", button(Style::management, "Setup help")},
      {"pop-up", [](QWidget* parent) -> QWidget* { return new PopUpButton(parent, {"Automatic (default)", "Local network"}, 0); }},
      {"switch", [](QWidget* parent) -> QWidget* { return new SwitchControl(parent); }},
  };
  for (bool dark : {false, true}) {
    AppearanceScope appearance(dark);
    for (const Control& control : controls) {
      SCOPED_TRACE(std::string(control.name) + (dark ? " dark" : " light"));
      QWidget window;
      window.resize(260, 80);
      QWidget* widget = control.make(&window);
      widget->setGeometry(10, 10, 160, 36);
      auto* other = new ConnectionButton(&window, "Other", Style::normal);
      other->setGeometry(180, 10, 60, 36);
      window.show();
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
      other->setFocus(Qt::TabFocusReason);
      const QImage without = picture(*widget);
      QTest::keyClick(window.windowHandle(), Qt::Key_Backtab);
      ASSERT_TRUE(widget->hasFocus());
      const QImage with = picture(*widget);
      const QColor highlight = widget->palette().color(QPalette::Active, QPalette::Highlight);
      EXPECT_NE(with, without);
      EXPECT_TRUE(hasHighlight(with, highlight));
      EXPECT_FALSE(hasHighlight(without, highlight));
      saveScreenshot(with, std::string("focus-ring-") + control.name + (dark ? "-dark" : "-light"));
    }
  }
}

// Every page: each Tab press lands on a named control (never the page's
// scroll area) and changes the picture, because the ring moves with it.
TEST(WindowKeyboard, EveryTabStopIsNamedAndShowsItsRing) {
  for (const WindowScene& scene : windowScenes()) {
    SCOPED_TRACE(scene.name);
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, scene);
    QImage before = harness.grab();
    std::set<QWidget*> seen;
    for (int i = 0; i < 8; ++i) {
      harness.key(Qt::Key_Tab);
      QWidget* widget = ConnectionViewHarness::focused();
      ASSERT_NE(widget, nullptr);
      if (seen.count(widget)) break;
      seen.insert(widget);
      EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(widget), nullptr);
      EXPECT_NE(spokenName(widget), "") << widget->metaObject()->className();
      const QImage after = harness.grab();
      EXPECT_NE(after, before) << "Tab " << i << " onto " << spokenName(widget);
      before = after;
    }
  }
}

// --- Focus across renders ---

// The control the user changed keeps the focus when the shell's new state
// rebuilds the page, also when its replacement has another title.
TEST(WindowKeyboard, ChangedControlKeepsTheFocusAcrossTheRebuild) {
  struct Case {
    const char* scene;
    const char* control;
    Qt::Key key;
    std::function<void(State&)> applied;  // what the shell makes of the action
    const char* focusedAfter;
  };
  const Case cases[] = {
      {"settings", "Show in the panel's tray", Qt::Key_Space, [](State& s) { s.showMenuBar = !s.showMenuBar; },
       "Show in the panel's tray"},
      {"settings", "Default connection", Qt::Key_Down, [](State& s) { s.preferredMode = ConnectionMode::lan; },
       "Default connection"},
      {"displays", "Display quality Standard", Qt::Key_Right,
       [](State& s) { s.devices[0].screen->quality = ScreenQuality::hd; }, "Display quality High"},
      {"devices", "Turn on auto-reconnect Ben's iPad", Qt::Key_Return,
       [](State& s) { s.rememberedDevices[1].autoReconnect = true; }, "Turn off auto-reconnect Ben's iPad"},
  };
  const auto scenes = windowScenes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == std::string(c.scene); });
    ASSERT_NE(scene, scenes.end());
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, *scene);
    ASSERT_TRUE(tabTo(harness, c.control));
    harness.key(c.key);
    ASSERT_EQ(harness.actions.size(), 1u);
    State next = harness.view().state();
    c.applied(next);
    harness.update(next);
    EXPECT_EQ(harness.focusedName(), c.focusedAfter);
    // The next key still works on it: the focus did not fall elsewhere.
    harness.key(Qt::Key_Tab);
    EXPECT_NE(harness.focusedName(), "");
  }
}

// A page change puts the focus on the new page's first control and tells
// the page's title.
TEST(WindowKeyboard, PageChangeFocusesTheNewPageAndTellsItsTitle) {
  ConnectionViewHarness harness;
  ASSERT_TRUE(harness.activate());
  State state;
  state.permissionGranted = true;
  harness.update(state);
  Notices events(harness.view());
  ASSERT_TRUE(tabTo(harness, "Settings"));
  harness.key(Qt::Key_Return);
  ASSERT_EQ(harness.view().page(), Page::settings);
  EXPECT_EQ(harness.focusedName(), "Close settings");
  EXPECT_EQ(joined(events.notices()), "[Settings]");
}

// --- Keys ---

TEST(WindowKeyboard, ReturnAndEscapeWorkTheFocusedAndTheSheetsButtons) {
  struct Case {
    const char* name;
    std::function<void(ConnectionView&)> enter;
    const char* focus;  // "" leaves the focus where the page put it
    Qt::Key key;
    Page pageAfter;
  };
  const Case cases[] = {
      // Return on the focused button presses it.
      {"return on a button", [](ConnectionView& v) { v.navigate(Page::pairing); }, "‹ Back", Qt::Key_Return,
       Page::home},
      {"enter on a button", [](ConnectionView& v) { v.navigate(Page::pairing); }, "‹ Back", Qt::Key_Enter,
       Page::home},
      // A switch takes no Return: the sheet's default button, Done, does.
      {"return on a switch", [](ConnectionView& v) { v.showSettings(); }, "Show in the panel's tray", Qt::Key_Return,
       Page::home},
      {"escape in settings", [](ConnectionView& v) { v.showSettings(); }, "Default connection", Qt::Key_Escape,
       Page::home},
      {"escape in remembered devices",
       [](ConnectionView& v) {
         v.showSettings();
         v.navigate(Page::devices);
       },
       "", Qt::Key_Escape, Page::settings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    State state;
    state.permissionGranted = true;
    harness.update(state);
    c.enter(harness.view());
    ConnectionViewHarness::settle();
    if (*c.focus) {
      ASSERT_TRUE(tabTo(harness, c.focus));
    }
    harness.key(c.key);
    EXPECT_EQ(harness.view().page(), c.pageAfter);
  }
}

TEST(WindowKeyboard, ReturnOnTheApprovalPageAllows) {
  ConnectionViewHarness harness;
  ASSERT_TRUE(harness.activate());
  State state;
  state.permissionGranted = true;
  state.connectionRequest = ConnectionView::ConnectionRequest{"r1", "Ben's iPad", ConnectionMode::lan, "", "", false};
  state.pendingRequestCount = 1;
  harness.update(state);
  harness.view().navigate(Page::verification);
  // The page starts on its request: the first Return allows, as the button
  // marked default says.
  EXPECT_EQ(harness.focusedName(), "Allow connection");
  QAccessibleInterface* allow = accessible(ConnectionViewHarness::focused());
  EXPECT_TRUE(allow->state().defaultButton);
  EXPECT_FALSE(accessible(harness.button("Decline"))->state().defaultButton);
  harness.key(Qt::Key_Return);
  ASSERT_EQ(harness.actions.size(), 1u);
  EXPECT_EQ(harness.actions[0], Action::respondToConnectionRequest("r1", true));
}

// Escape on a page with "‹ Back" goes where that button goes.
TEST(WindowKeyboard, EscapeGoesBackOnTheSetupPages) {
  const auto scenes = windowScenes();
  for (const char* name : {"setup", "pairing", "pairing-help", "browser-waiting", "store", "store-ready",
                           "legacy-safari", "legacy-app", "verification"}) {
    SCOPED_TRACE(name);
    const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == name; });
    ASSERT_NE(scene, scenes.end());
    std::optional<Page> backTo;
    {
      ConnectionViewHarness harness;
      open(harness, *scene);
      ConnectionButton* back = harness.button("‹ Back");
      ASSERT_NE(back, nullptr);
      harness.click(back);
      backTo = harness.view().page();
    }
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, *scene);
    const Page before = harness.view().page();
    ASSERT_NE(before, *backTo);
    harness.key(Qt::Key_Escape);
    EXPECT_EQ(harness.view().page(), *backTo);
  }
}

// Tab goes as a reader reads: the header, the page top to bottom and left
// to right, the footer; a segment pair is one stop.
TEST(WindowKeyboard, TabOrderFollowsTheScreen) {
  const auto scenes = windowScenes();
  auto scene = [&](const char* name) {
    return *std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == std::string(name); });
  };
  {
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, scene("settings"));
    ASSERT_TRUE(tabTo(harness, "Settings"));
    const auto round = tabRound(harness);
    const std::vector<std::string> expected = {"Close settings",       "Default connection",
                                               "Language / 语言",        "Show in the panel's tray",
                                               "Check for updates automatically", "Remembered devices…",
                                               "Screen recording",     "Check for updates…",
                                               "Setup help",           "Done",
                                               "Settings"};
    EXPECT_EQ(round, expected);
  }
  {
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, scene("displays"));
    ASSERT_TRUE(tabTo(harness, "Settings"));
    const auto round = tabRound(harness);
    const std::string all = joined(round);
    // The header's only button first (it closes the round), the footer's last.
    ASSERT_FALSE(round.empty());
    EXPECT_EQ(round.back(), "Settings") << all;
    EXPECT_EQ(round[round.size() - 2], "Open Displays settings") << all;
    EXPECT_EQ(round.front(), "Add iPad") << all;
    EXPECT_LT(indexOf(round, "Display arrangement"), indexOf(round, "Display mode Extend")) << all;
    EXPECT_LT(indexOf(round, "Display mode Extend"), indexOf(round, "Display quality Standard")) << all;
    EXPECT_LT(indexOf(round, "Display quality Standard"), indexOf(round, "Orientation Landscape")) << all;
    EXPECT_EQ(indexOf(round, "Display mode Mirror"), round.size()) << all;
    EXPECT_EQ(indexOf(round, "Display quality High"), round.size()) << all;
  }
}

// The arrangement is a Tab stop only while the keys can move its selected
// tile: not for a display kept while its iPad reconnects, nor for the Mac.
TEST(WindowKeyboard, ArrangementIsATabStopOnlyWithATileTheKeysMove) {
  const auto scenes = windowScenes();
  struct Case {
    const char* scene;
    const char* selected;
    bool stop;
  };
  const Case cases[] = {{"displays", "anna", true},
                        {"displays-saved-device", "c", false},
                        {"displays", "mac", false},
                        {"displays-mirror", "anna", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " " + c.selected);
    const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == c.scene; });
    ASSERT_NE(scene, scenes.end());
    ConnectionViewHarness harness;
    ASSERT_TRUE(harness.activate());
    open(harness, *scene);
    harness.view().setSelectedScreenID(c.selected);
    harness.view().render();
    ConnectionViewHarness::settle();
    ASSERT_TRUE(tabTo(harness, "Settings"));
    const auto round = tabRound(harness);
    EXPECT_EQ(indexOf(round, "Display arrangement") < round.size(), c.stop) << joined(round);
  }
}

// --- Notices ---

TEST(WindowKeyboard, RequestPageChangeAndAnswerAreTold) {
  struct Case {
    AppLanguage language;
    bool allow;
    const char* request;
    const char* outcome;
  };
  const Case cases[] = {
      {AppLanguage::english, true, "[Connection request from Ben's iPad. Connect your iPad.]",
       "Allowed Ben's iPad to connect."},
      {AppLanguage::english, false, "[Connection request from Ben's iPad. Connect your iPad.]", "Declined Ben's iPad."},
      {AppLanguage::simplifiedChinese, true, "[Ben's iPad 请求连接。 连接你的 iPad。]", "已允许 Ben's iPad 连接。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    ConnectionViewHarness harness(c.language);
    ASSERT_TRUE(harness.activate());
    State state;
    state.permissionGranted = true;
    state.devices = {annasIPad()};
    state.running = true;
    harness.update(state);
    harness.view().navigate(Page::connected);
    ASSERT_TRUE(tabTo(harness, L("Add iPad", "添加 iPad")));

    Notices events(harness.view());
    State asking = state;
    asking.connectionRequest = ConnectionView::ConnectionRequest{"r1", "Ben's iPad", ConnectionMode::lan, "", "", false};
    asking.pendingRequestCount = 1;
    harness.update(asking);
    // The window went to the approval page on its own, and the focus with it.
    ASSERT_EQ(harness.view().page(), Page::verification);
    EXPECT_EQ(joined(events.notices()), c.request);
    EXPECT_EQ(harness.focusedName(), L("Allow connection", "允许连接"));

    events.shown.clear();
    const std::string answer = c.allow ? L("Allow connection", "允许连接") : L("Decline", "拒绝");
    ASSERT_TRUE(tabTo(harness, answer));
    harness.key(Qt::Key_Return);
    ASSERT_EQ(harness.actions.size(), 1u);
    State answered = state;
    if (c.allow) answered.devices.push_back({});
    harness.update(answered);
    const std::string told = joined(events.notices());
    EXPECT_NE(told.find(c.outcome), std::string::npos) << told;
    // The approval page is gone: the focus went to the page that replaced it.
    ASSERT_NE(harness.view().page(), Page::verification);
    ASSERT_NE(ConnectionViewHarness::focused(), nullptr);
    EXPECT_TRUE(harness.view().content()->isAncestorOf(ConnectionViewHarness::focused())) << harness.focusedName();
    // Not on a device row, which the next refresh could give another device.
    EXPECT_NE(accessible(ConnectionViewHarness::focused())->role(), QAccessible::RadioButton) << harness.focusedName();
  }
}

// The display list's rows are one radio group: one Tab stop, the selected
// row, and the arrow keys move the selection (and the focus) inside it.
TEST(WindowKeyboard, DeviceRowsAreOneRadioGroup) {
  const auto scenes = windowScenes();
  const auto scene = std::find_if(scenes.begin(), scenes.end(), [](const auto& s) { return s.name == "displays-saved-device"; });
  ASSERT_NE(scene, scenes.end());
  ConnectionViewHarness harness;
  ASSERT_TRUE(harness.activate());
  open(harness, *scene);
  harness.view().setSelectedScreenID("anna");
  harness.view().render();
  ASSERT_TRUE(tabTo(harness, "Settings"));
  const auto round = tabRound(harness);
  const auto rows = std::count_if(round.begin(), round.end(), [](const std::string& name) {
    return name.starts_with("Anna's iPad, ") || name.starts_with("Travel iPad Air, ") ||
           name.starts_with("Studio iPad mini, ") || name.starts_with("Studio Mac, ");
  });
  EXPECT_EQ(rows, 1) << joined(round);
  ASSERT_TRUE(tabTo(harness, "Anna's iPad, Extended · Standard"));

  std::vector<std::string> selected;
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) {
    harness.key(key);
    selected.push_back(harness.view().selectedScreenID().value_or(""));
    EXPECT_EQ(accessible(ConnectionViewHarness::focused())->role(), QAccessible::RadioButton) << harness.focusedName();
    EXPECT_TRUE(accessible(ConnectionViewHarness::focused())->state().checked) << harness.focusedName();
  }
  EXPECT_EQ(selected, (std::vector<std::string>{"c", "z", "mac", "z"})) << harness.focusedName();
}

// --- Names and values ---

TEST(WindowKeyboard, ControlsAreNamedByWhatTheyDoAndValuedByWhatTheyShow) {
  const auto scenes = windowScenes();
  auto scene = [&](const char* name) {
    return *std::find_if(scenes.begin(), scenes.end(), [&](const auto& s) { return s.name == std::string(name); });
  };
  {
    ConnectionViewHarness harness;
    open(harness, scene("settings"));
    std::vector<std::pair<std::string, std::string>> popUps;
    for (auto* popUp : harness.visible<PopUpButton>()) {
      QAccessibleInterface* face = accessible(popUp);
      popUps.emplace_back(face->text(QAccessible::Name).toStdString(), face->text(QAccessible::Value).toStdString());
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Default connection", "Automatic (default)"}, {"Language / 语言", "English (default)"}};
    EXPECT_EQ(popUps, expected);
  }
  {
    ConnectionViewHarness harness;
    open(harness, scene("devices"));
    std::vector<std::string> names;
    for (auto* button : harness.visible<ConnectionButton>(harness.view().content())) {
      names.push_back(accessible(button)->text(QAccessible::Name).toStdString());
    }
    for (const char* name : {"Turn off auto-reconnect <b>Anna's iPad</b>", "Block <b>Anna's iPad</b>",
                             "Remove <b>Anna's iPad</b>", "Turn on auto-reconnect Ben's iPad", "Block Ben's iPad",
                             "Remove Ben's iPad", "Unblock Dan's iPad"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << joined(names);
    }
  }
  {
    ConnectionViewHarness harness;
    open(harness, scene("displays"));
    harness.view().updateZoomViewports({{"anna", *ZoomViewport::make(0, 0, 8065, 8065)}});  // zoom 62
    ASSERT_TRUE(harness.view().zoomSlider);
    QAccessibleInterface* zoom = accessible(harness.view().zoomSlider);
    EXPECT_EQ(harness.view().zoomLabel->text().toStdString(), "124%");
    EXPECT_EQ(zoom->text(QAccessible::Value).toStdString(), "124%");
    ASSERT_NE(zoom->valueInterface(), nullptr);
    EXPECT_EQ(zoom->valueInterface()->currentValue().toInt(), 124);
    EXPECT_EQ(zoom->valueInterface()->minimumValue().toInt(), 100);
    EXPECT_EQ(zoom->valueInterface()->maximumValue().toInt(), 400);
    EXPECT_EQ(accessible(harness.button("Add iPad"))->text(QAccessible::Description).toStdString(),
              "Existing displays stay connected.");
  }
  // Controls heard away from the device's name say which device they act on.
  for (const auto& [name, expected] : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {"displays", {"More actions for Anna's iPad"}},
           {"displays-saved-device", {"More actions for Travel iPad Air", "Auto-reconnect Travel iPad Air"}}}) {
    ConnectionViewHarness harness;
    open(harness, scene(name));
    std::vector<std::string> names;
    for (auto* button : harness.visible<QAbstractButton>(harness.view().content())) {
      names.push_back(spokenName(button));
    }
    for (const std::string& control : expected) {
      EXPECT_NE(std::find(names.begin(), names.end(), control), names.end()) << control << " in " << joined(names);
    }
  }
}

// No description anywhere in the window carries the markup of a rich tooltip,
// nor does a control's say again what its name says (a reader would read it
// twice when the focus lands there).
TEST(WindowKeyboard, DescriptionsArePlainText) {
  std::function<void(QAccessibleInterface*, std::vector<std::string>&)> walk =
      [&](QAccessibleInterface* node, std::vector<std::string>& found) {
        if (!node) return;
        const std::string description = node->text(QAccessible::Description).toStdString();
        const std::string name = node->text(QAccessible::Name).toStdString();
        if (description.find("<p") != std::string::npos || description.find("&lt;") != std::string::npos ||
            description.find("</p>") != std::string::npos) {
          found.push_back(description);
        }
        if (node->state().focusable && !description.empty() && name.find(description) != std::string::npos) {
          found.push_back("\"" + description + "\" repeats \"" + name + "\"");
        }
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), found);
      };
  for (const WindowScene& scene : windowScenes()) {
    SCOPED_TRACE(scene.name);
    ConnectionViewHarness harness;
    open(harness, scene);
    std::vector<std::string> found;
    walk(accessible(&harness.view()), found);
    EXPECT_TRUE(found.empty()) << joined(found);
  }
}

}  // namespace
}  // namespace mirava::test
