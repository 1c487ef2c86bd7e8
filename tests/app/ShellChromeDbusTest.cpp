// The shell's chrome seen through the states the delegate draws: the
// connections submenu, the one notification of the oldest request (against
// dunst on the private bus), the guide dropped once access is granted, the
// language action rebuilding every menu, and the menu bar above the view.

#include "app/ShellChrome.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "app/ActiveWindow.h"
#include "app/ConnectionsMenu.h"
#include "app/MainMenu.h"
#include "app/ScreenRecordingGuide.h"
#include "app/SessionBusFixture.h"
#include "app/ShellFakes.h"
#include "app/StatusItem.h"
#include "app/UpdateTestSupport.h"
#include "model/AppLanguage.h"
#include "window/ConnectionView.h"
#include "window/MemoryDefaultsScope.h"
#include "window/QtTestApplication.h"

namespace mirava {
namespace {

using State = ConnectionViewValues::State;

// Accepts every action and does nothing, so a menu action fired by a test changes no state.
// forgetDevice answers false, that is, nothing was forgotten.
class NoTargets final : public ActionTargets {
 public:
  void disconnect(const std::string&) override {}
  bool forgetDevice(const std::string&) override { return false; }
  void blockDevice(const std::string&) override {}
  void unblockDevice(const std::string&) override {}
  void setAutoReconnect(bool, const std::string&) override {}
  void updatePreferredMode(ConnectionMode) override {}
  void respond(const std::string&, bool) override {}
  void setZoom(const std::string&, std::uint8_t) override {}
  void setOrientation(const std::string&, ScreenOrientation) override {}
  void setMode(const std::string&, ScreenMode) override {}
  void setQuality(const std::string&, ScreenQuality) override {}
  void retry(const std::string&) override {}
  void move(const std::string&, ScreenOrigin, std::function<void()>) override {}
};

// Builds a chrome with access granted around a real window and view, a fake session and the
// private bus. Tests that need denied access or a fresh layout build a second ShellChrome from
// their own parts.
class ShellChromeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets the chrome pointer
    // while it is still null.
    if (test::PrivateSessionBus::address.empty()) GTEST_SKIP() << "no dbus-daemon";
    // The window owns the view from here on and deletes it as its child, which is why the fixture
    // holds a plain pointer and never deletes it.
    view->setParent(&window);
    ShellChrome::Parts parts;
    parts.window = &window;
    parts.view = view;
    parts.session = session;
    parts.targets = std::make_shared<NoTargets>();
    parts.store = std::make_shared<FrameStore>();
    parts.updater = std::make_shared<test::FakeUpdater>();
    parts.desktop = std::make_shared<test::RecordingDesktop>();
    parts.captureAccess = [] { return true; };
    chrome = std::make_unique<ShellChrome>(parts);
    chrome->makeMainMenu();
    chrome->makeMenuBar();
    chrome->useSessionBus(QDBusConnection::sessionBus());
  }

  QStringList submenu() const {
    QStringList lines;
    for (QAction* action : chrome->connectionsMenu().menu()->actions()) lines << action->text();
    return lines;
  }

  // The request reaches the chrome by two ways: in the state, as here, and in the session's list,
  // which setOldest fills. The tests set both to the same id before each update.
  static State withRequest(const std::string& id) {
    State state;
    state.connectionRequest = ConnectionViewValues::ConnectionRequest{id, "Pad " + id, ConnectionMode::lan, "", "", true};
    state.pendingRequestCount = 1;
    return state;
  }

  // Replaces the whole list, so the session holds one request at most, and none for nullopt.
  void setOldest(std::optional<std::string> id) {
    session->requests.clear();
    if (id) session->requests.push_back({*id, "Pad " + *id, ConnectionMode::lan, "", "", true});
  }

  // Members are built in this order, and Qt needs the application object before the first widget.
  QApplication& application = test::qtTestApplication();
  test::MemoryDefaultsScope scope;
  QWidget window;
  ConnectionView* view = new ConnectionView();
  std::shared_ptr<test::FakeSession> session = std::make_shared<test::FakeSession>(std::make_shared<test::CallLog>());
  // Declared last and therefore destroyed first, while the window, the view and the session it was
  // given still exist.
  std::unique_ptr<ShellChrome> chrome;
};

TEST_F(ShellChromeTest, TheMenuBarSitsAboveTheView) {
  ShellChrome::Parts parts;
  parts.window = &window;
  parts.view = view;
  parts.session = session;
  parts.targets = std::make_shared<NoTargets>();
  parts.updater = std::make_shared<test::FakeUpdater>();
  parts.desktop = std::make_shared<test::RecordingDesktop>();
  ShellChrome placed(parts);
  placed.makeMainMenu();
  const int height = placed.menuBar()->height();
  EXPECT_GT(height, 0);
  // The view moves down by the bar's height and the window grows by the same amount, so the view
  // keeps its full size. With a bar 22 pixels high the view starts at y = 22 and the window is
  // viewHeight + 22 high.
  EXPECT_EQ(view->pos(), QPoint(0, height));
  EXPECT_EQ(window.size(), QSize(ConnectionView::viewWidth, ConnectionView::viewHeight + height));
  EXPECT_EQ(placed.menuBar()->actions().size(), 2);
}

TEST_F(ShellChromeTest, EveryStateKeepsTheSubmenuInStep) {
  State state;
  state.permissionGranted = true;
  chrome->windowPort(nullptr)->update(state);
  EXPECT_EQ(submenu(), (QStringList{"Ready to connect", "No iPad app connected"}));

  state.running = true;
  ConnectionViewValues::Device device;
  // Qt reads a single ampersand in an action's text as the mark of a shortcut letter. The name
  // must therefore come out as "Tom && Jerry" to be drawn with one ampersand.
  device.name = "Tom & Jerry";
  device.mode = ConnectionMode::usb;
  state.devices = {device};
  ScreenInfo live;
  live.phase = ScreenPhase::live();
  // The count in the last submenu line comes from the session's screens and not from the state:
  // two live entries give "2 display(s) live".
  session->screens = {{"k1", live}, {"k2", live}};
  chrome->windowPort(nullptr)->update(state);
  EXPECT_EQ(submenu(), (QStringList{"Display ready", "Tom && Jerry · USB", "2 display(s) live"}));

  // The language action rebuilds the menus and the submenu at the next state.
  chrome->carryOut(ConnectionViewValues::Action::language(AppLanguage::simplifiedChinese));
  EXPECT_TRUE(chrome->connectionsMenu().signature().empty());
  EXPECT_EQ(chrome->statusItem().menu()->actions().front()->text().toStdString(), "显示主窗口");
  // This is the same state as in the update before the language action, so the new lines can only
  // come from the changed language.
  chrome->windowPort(nullptr)->update(state);
  EXPECT_EQ(submenu(), (QStringList{"副屏已准备好", "Tom && Jerry · USB", "2 块屏幕画面就绪"}));
}

// Walks one notification through its life: A is posted, B takes its place, an empty state
// withdraws it, and C is withdrawn by termination. The window is never shown here, so each request
// has to go to the notification service.
TEST_F(ShellChromeTest, OneNotificationFollowsTheOldestRequestWhileTheWindowIsHidden) {
  test::Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  auto port = chrome->windowPort(nullptr);
  setOldest("A");
  port->update(withRequest("A"));
  port->update(withRequest("A"));  // the same oldest request: nothing more
  EXPECT_EQ(chrome->presentedConnectionRequestID(), "A");
  ASSERT_TRUE(test::waitFor([&] { return dunst.displayed() == 1; }));

  setOldest("B");
  port->update(withRequest("B"));
  EXPECT_EQ(chrome->presentedConnectionRequestID(), "B");
  // A condition that never holds turns waitFor into a fixed wait of 300 ms, long enough for a
  // wrong second popup to show. The count must still be 1, since B replaces A and does not join
  // it.
  test::waitFor([] { return false; }, 300);
  EXPECT_EQ(dunst.displayed(), 1);

  setOldest(std::nullopt);
  // A state without a request clears the remembered id at once, while the popup goes only after
  // the bus has carried the close, hence the wait below.
  port->update(State{});
  EXPECT_FALSE(chrome->presentedConnectionRequestID().has_value());
  EXPECT_TRUE(test::waitFor([&] { return dunst.displayed() == 0; }));

  // Termination withdraws the one still posted.
  setOldest("C");
  port->update(withRequest("C"));
  ASSERT_TRUE(test::waitFor([&] { return dunst.displayed() == 1; }));
  test::waitFor([] { return false; }, 200);  // the service's answer with its id arrives
  chrome->terminate();
  // No event of this program runs from here on: the close went out already.
  int displayed = 1;
  // Plain sleeps are used so that this loop does not run the event loop for the chrome. The count
  // starts at 1 so that the loop is entered, and it gives up after about five seconds.
  for (int i = 0; i < 500 && displayed != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    displayed = dunst.displayed();
  }
  EXPECT_EQ(displayed, 0);
}

TEST_F(ShellChromeTest, TheWindowCountsAsVisibleOnlyWhenShownAndNotMinimized) {
  EXPECT_FALSE(chrome->connectionWindowIsVisible());
  chrome->showMainWindow();
  test::makeActiveWindow(&window);
  // Becoming active depends on the platform, so a window that never gets there skips the test and
  // does not fail it.
  if (!test::waitFor([&] { return chrome->connectionWindowIsVisible(); }, 2000)) {
    GTEST_SKIP() << "this platform reports no active, exposed window";
  }
  window.showMinimized();
  EXPECT_TRUE(test::waitFor([&] { return !chrome->connectionWindowIsVisible(); }, 2000));
  // Called while the window is still minimized: showSettings has to bring it back as well as turn
  // the view to the settings page.
  chrome->showSettings();
  test::makeActiveWindow(&window);
  EXPECT_TRUE(test::waitFor([&] { return chrome->connectionWindowIsVisible(); }, 2000));
  EXPECT_EQ(view->page(), ConnectionViewValues::Page::settings);
  window.hide();
  // Hiding takes effect at once, so unlike minimizing it needs no wait.
  EXPECT_FALSE(chrome->connectionWindowIsVisible());
}

TEST_F(ShellChromeTest, ARequestSeenInTheWindowIsNeverNotifiedLater) {
  test::Dunst dunst;
  if (!dunst.ready()) GTEST_SKIP() << "dunst did not come up";
  chrome->showMainWindow();
  test::makeActiveWindow(&window);
  if (!test::waitFor([&] { return chrome->connectionWindowIsVisible(); }, 2000)) {
    GTEST_SKIP() << "this platform reports no active, exposed window";
  }
  auto port = chrome->windowPort(nullptr);
  setOldest("A");
  // The window is visible during this update, so the request counts as presented without a popup.
  // The same id after hiding is then no longer new.
  port->update(withRequest("A"));
  window.hide();
  port->update(withRequest("A"));
  test::waitFor([] { return false; }, 300);
  EXPECT_EQ(dunst.displayed(), 0);
  // The id is set although nothing was displayed: it names the last request dealt with and does
  // not prove that a popup exists.
  EXPECT_EQ(chrome->presentedConnectionRequestID(), "A");
}

TEST_F(ShellChromeTest, GrantedAccessDropsTheGuide) {
  chrome->carryOut(ConnectionViewValues::Action::permission());  // access granted: only the pane
  EXPECT_EQ(chrome->guide(), nullptr);
  static_cast<UserDefaults&>(scope.store()).set("screenPermissionRequested", true);
  ShellChrome::Parts parts;
  parts.session = session;
  parts.targets = std::make_shared<NoTargets>();
  parts.updater = std::make_shared<test::FakeUpdater>();
  parts.desktop = std::make_shared<test::RecordingDesktop>();
  parts.captureAccess = [] { return false; };
  // The source exists but reports no window at the moment. That is enough for a guide, which keeps
  // following; the next test leaves the source out altogether.
  parts.settingsWindow = [] { return std::optional<QRectF>(); };
  ShellChrome denied(parts);
  denied.carryOut(ConnectionViewValues::Action::permission());
  ASSERT_NE(denied.guide(), nullptr);
  EXPECT_TRUE(denied.guide()->following());
  State stillDenied;
  denied.stateShown(stillDenied);
  EXPECT_NE(denied.guide(), nullptr);
  State granted;
  granted.permissionGranted = true;
  // captureAccess still answers false here, so it is the state's permissionGranted that drops the
  // guide.
  denied.stateShown(granted);
  EXPECT_EQ(denied.guide(), nullptr);
}

TEST_F(ShellChromeTest, NoGuideWhereTheSettingsWindowCannotBeFollowed) {
  static_cast<UserDefaults&>(scope.store()).set("screenPermissionRequested", true);
  ShellChrome::Parts parts;
  parts.session = session;
  parts.targets = std::make_shared<NoTargets>();
  parts.updater = std::make_shared<test::FakeUpdater>();
  // Kept in a variable of its own type so that the recorded panes can be read after the chrome has
  // been given the desktop.
  auto desktop = std::make_shared<test::RecordingDesktop>();
  parts.desktop = desktop;
  parts.captureAccess = [] { return false; };
  ShellChrome denied(parts);  // as on X11: no settings window source
  denied.carryOut(ConnectionViewValues::Action::permission());
  EXPECT_EQ(denied.guide(), nullptr);
  EXPECT_EQ(desktop->panes, std::vector<SettingsPane>{SettingsPane::screenCapture});  // the pane still opens
}

}  // namespace
}  // namespace mirava
