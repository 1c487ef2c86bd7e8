// Every window action reaches the component that carries it out, writes its
// setting, and ends in a refresh; the permission request's three steps; the
// screen move's second refresh before the window hears of it.

#include "app/ActionDispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/AppLanguage.h"
#include "support/TempDir.h"
#include "window/MemoryDefaultsScope.h"

namespace mirava {
namespace {

using Action = ConnectionViewValues::Action;

// One record shared by both fakes and the shell commands, so a test can check the order of calls
// across them.
struct Log {
  std::vector<std::string> calls;
  void add(std::string call) { calls.push_back(std::move(call)); }
};

// Stands in for the components behind the dispatcher. Each call becomes one line of text with its
// arguments, which lets a test compare a whole sequence at once.
class FakeTargets final : public ActionTargets {
 public:
  explicit FakeTargets(Log& log) : log_(log) {}
  std::function<void()> pendingMove;

  void disconnect(const std::string& id) override { log_.add("disconnect " + id); }
  bool forgetDevice(const std::string& id) override {
    log_.add("forget " + id);
    // The forget case below expects both of its refreshes with this result.
    return false;
  }
  void blockDevice(const std::string& id) override { log_.add("block " + id); }
  void unblockDevice(const std::string& id) override { log_.add("unblock " + id); }
  void setAutoReconnect(bool on, const std::string& id) override {
    log_.add("autoReconnect " + id + (on ? " on" : " off"));
  }
  void updatePreferredMode(ConnectionMode mode) override { log_.add("mode " + std::string(toString(mode))); }
  void respond(const std::string& id, bool allow) override { log_.add("respond " + id + (allow ? " allow" : " deny")); }
  void setZoom(const std::string& id, std::uint8_t value) override {
    log_.add("zoom " + id + " " + std::to_string(value));
  }
  void setOrientation(const std::string& key, ScreenOrientation orientation) override {
    log_.add("orientation " + key + " " + std::string(toString(orientation)));
  }
  void setMode(const std::string& key, ScreenMode mode) override {
    log_.add("screenMode " + key + " " + std::string(toString(mode)));
  }
  void setQuality(const std::string& key, ScreenQuality quality) override {
    log_.add("quality " + key + " " + std::string(toString(quality)));
  }
  void retry(const std::string& key) override { log_.add("retry " + key); }
  // Keeps the callback instead of running it, so a test chooses when the move ends. The
  // coordinates are cut to whole numbers for the log.
  void move(const std::string& key, ScreenOrigin origin, std::function<void()> done) override {
    log_.add("move " + key + " " + std::to_string(static_cast<int>(origin.x)) + "," +
             std::to_string(static_cast<int>(origin.y)));
    pendingMove = std::move(done);
  }

 private:
  Log& log_;
};

// Records what would go to the clipboard, the browser or the system settings, and reports success
// for the calls that return a result.
class FakeDesktop final : public DesktopServices {
 public:
  explicit FakeDesktop(Log& log) : log_(log) {}
  void copyText(const std::string& text) override { log_.add("copy " + text); }
  bool openURL(const std::string& address) override {
    log_.add("open " + address);
    return true;
  }
  bool openSettings(SettingsPane pane) override {
    log_.add(pane == SettingsPane::displays ? "settings displays" : "settings capture");
    return true;
  }

 private:
  Log& log_;
};

class ActionDispatcherTest : public ::testing::Test {
 protected:
  // The origin is set here so that the expected links can be written out in full. The member comes
  // before the dispatcher, so the variable is in place when the dispatcher is built.
  ActionDispatcherTest() : origin_("MIRAVA_SERVICE_ORIGIN", "https://example.test") {}

  // The commands capture the fixture and read access and viewerURL when called, so a test can
  // change either one after the dispatcher exists.
  ShellCommands commands() {
    ShellCommands c;
    c.refresh = [this] { log.add("refresh"); };
    // Logs the language in force at the call, which shows that the switch has happened before the
    // menus are rebuilt.
    c.rebuildMenus = [this] { log.add("rebuildMenus " + std::string(toString(currentAppLanguage()))); };
    c.setMenuBarVisible = [this](bool visible) { log.add(visible ? "menuBar shown" : "menuBar hidden"); };
    c.setAutoCheck = [this](bool on) { log.add(on ? "autoCheck on" : "autoCheck off"); };
    c.checkForUpdates = [this] { log.add("checkForUpdates"); };
    c.startBrowserService = [this] { log.add("startBrowserService"); };
    c.disconnectBrowser = [this] { log.add("disconnectBrowser"); };
    c.finishScreenMove = [this] { log.add("finishScreenMove"); };
    c.captureAccess = [this] { return access; };
    c.requestCaptureAccess = [this] { log.add("requestCaptureAccess"); };
    c.viewerURL = [this] { return viewerURL; };
    c.showPermissionGuide = [this] { log.add("showGuide"); };
    return c;
  }

  // Clears the log first, so the result holds this action's calls alone. It is a copy and survives
  // the next run.
  std::vector<std::string> run(const Action& action) {
    log.calls.clear();
    dispatcher.dispatch(action);
    return log.calls;
  }

  // The order of these members matters, as they are built from top to bottom: defaults refers into
  // scope, the fakes need the log, and the dispatcher at the end takes all of them.
  test::MemoryDefaultsScope scope;
  test::ScopedEnv origin_;
  Log log;
  FakeTargets targets{log};
  FakeDesktop desktop{log};
  MemoryDefaults& defaults = scope.store();
  bool access = true;
  std::optional<std::string> viewerURL = std::string("http://192.168.1.2:8080/?t=abc");
  ActionDispatcher dispatcher{targets, desktop, defaults, commands()};
};

// One row of the table: the action to dispatch and the exact calls expected, in order.
struct Case {
  const char* name;
  Action action;
  std::vector<std::string> calls;
};

// Lets a failed comparison print the row's name.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

TEST_F(ActionDispatcherTest, EveryActionReachesItsComponentAndEndsInARefresh) {
  // All rows run on one dispatcher, so settings carry over from row to row. The language row comes
  // last because the link rows expect the English "/en/" addresses, which a switch to Chinese
  // would change. The move row sees a single refresh, since its callback is never run here.
  // Permission depends on earlier requests and has tests of its own below.
  const std::vector<Case> cases = {
      {"disconnect", Action::disconnectDevice("d1"), {"disconnect d1", "refresh"}},
      {"forget refreshes twice", Action::forgetDevice("d1"), {"forget d1", "refresh", "refresh"}},
      {"block refreshes twice", Action::blockDevice("d1"), {"block d1", "refresh", "refresh"}},
      {"unblock refreshes twice", Action::unblockDevice("d1"), {"unblock d1", "refresh", "refresh"}},
      {"auto reconnect", Action::setAutoReconnect("d1", false), {"autoReconnect d1 off", "refresh"}},
      {"lan", Action::connectionMode(ConnectionMode::lan), {"mode lan", "refresh"}},
      {"usb passes on", Action::connectionMode(ConnectionMode::usb), {"mode usb", "refresh"}},
      {"auto updates", Action::autoUpdates(false), {"autoCheck off", "refresh"}},
      {"menu bar", Action::menuBar(false), {"menuBar hidden", "refresh"}},
      {"answer", Action::respondToConnectionRequest("R-1", true), {"respond R-1 allow", "refresh"}},
      {"orientation", Action::setOrientation("k", ScreenOrientation::portrait), {"orientation k portrait", "refresh"}},
      {"zoom", Action::setZoom("d1", 120), {"zoom d1 120", "refresh"}},
      {"screen mode", Action::setScreenMode("k", ScreenMode::mirror), {"screenMode k mirror", "refresh"}},
      {"quality", Action::setScreenQuality("k", ScreenQuality::hd), {"quality k hd", "refresh"}},
      {"retry", Action::retryScreen("k"), {"retry k", "refresh"}},
      {"move", Action::moveScreen("k", {1440, 100}), {"move k 1440,100", "refresh"}},
      {"copy viewer address", Action::copyURL(), {"copy http://192.168.1.2:8080/?t=abc", "refresh"}},
      {"copy setup link", Action::copySetupLink(), {"copy https://example.test/en/start", "refresh"}},
      {"store", Action::openStore(), {"open https://example.test/en/start", "refresh"}},
      {"legacy guide", Action::legacyGuide(), {"open https://example.test/en/install-legacy", "refresh"}},
      {"check updates", Action::checkUpdates(), {"checkForUpdates", "refresh"}},
      {"browser preview", Action::browserPreview(), {"startBrowserService", "refresh"}},
      {"disconnect browser", Action::disconnectBrowser(), {"disconnectBrowser", "refresh"}},
      {"display settings", Action::openDisplaySettings(), {"settings displays", "refresh"}},
      {"language", Action::language(AppLanguage::simplifiedChinese), {"rebuildMenus zh-Hans", "refresh"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.action), c.calls) << c;
  }
}

// Checks the stored text and the value read back separately, because the two can differ.
TEST_F(ActionDispatcherTest, SettingsAreStoredAndReadBack) {
  // With nothing stored yet, the mode reads as direct and the menu bar as shown.
  EXPECT_EQ(ActionDispatcher::preferredMode(defaults), ConnectionMode::direct);
  EXPECT_TRUE(ActionDispatcher::showsMenuBar(defaults));

  run(Action::connectionMode(ConnectionMode::lan));
  EXPECT_EQ(defaults.string("defaultConnectionMode"), "lan");
  EXPECT_EQ(ActionDispatcher::preferredMode(defaults), ConnectionMode::lan);
  run(Action::connectionMode(ConnectionMode::usb));
  // The choice of USB is stored as made, yet preferredMode reads it back as direct.
  EXPECT_EQ(defaults.string("defaultConnectionMode"), "usb");
  EXPECT_EQ(ActionDispatcher::preferredMode(defaults), ConnectionMode::direct);

  run(Action::menuBar(false));
  EXPECT_EQ(defaults.boolValue("showMenuBar"), false);
  EXPECT_FALSE(ActionDispatcher::showsMenuBar(defaults));
  run(Action::menuBar(true));
  EXPECT_TRUE(ActionDispatcher::showsMenuBar(defaults));
  defaults.set("showMenuBar", "no");  // not a Boolean: shown
  EXPECT_TRUE(ActionDispatcher::showsMenuBar(defaults));

  run(Action::language(AppLanguage::simplifiedChinese));
  EXPECT_EQ(currentAppLanguage(), AppLanguage::simplifiedChinese);
}

// English links carry an "/en" part and Chinese ones do not. The same dispatcher gives both, so it
// cannot keep an address from when it was built. front() picks the link call, ahead of the closing
// refresh.
TEST_F(ActionDispatcherTest, LinksFollowTheLanguageAtTheMomentOfTheAction) {
  setCurrentAppLanguage(AppLanguage::simplifiedChinese);
  EXPECT_EQ(run(Action::openStore()).front(), "open https://example.test/start");
  EXPECT_EQ(run(Action::legacyGuide()).front(), "open https://example.test/install-legacy");
  EXPECT_EQ(run(Action::copySetupLink()).front(), "copy https://example.test/start");
  setCurrentAppLanguage(AppLanguage::english);
  EXPECT_EQ(run(Action::openStore()).front(), "open https://example.test/en/start");
}

// Takes away one condition at a time: first the access while the address is there, then the
// address with the access back. In both cases nothing is copied, but the refresh still comes.
TEST_F(ActionDispatcherTest, CopyingTheViewerAddressNeedsAccessAndAnAddress) {
  access = false;
  EXPECT_EQ(run(Action::copyURL()), std::vector<std::string>{"refresh"});
  access = true;
  viewerURL.reset();
  EXPECT_EQ(run(Action::copyURL()), std::vector<std::string>{"refresh"});
}

// The three runs build on each other and must stay in this order. The first asks for access and
// stores that it did, with one refresh more than usual. The second finds the stored flag and opens
// the settings with the guide. The third has access, so the guide is left out.
TEST_F(ActionDispatcherTest, PermissionPromptsOnceThenOpensThePaneWithTheGuide) {
  access = false;
  EXPECT_EQ(run(Action::permission()), (std::vector<std::string>{"requestCaptureAccess", "refresh", "refresh"}));
  EXPECT_EQ(defaults.boolValue("screenPermissionRequested"), true);
  EXPECT_EQ(run(Action::permission()), (std::vector<std::string>{"settings capture", "showGuide", "refresh"}));
  access = true;
  EXPECT_EQ(run(Action::permission()), (std::vector<std::string>{"settings capture", "refresh"}));
}

TEST_F(ActionDispatcherTest, GrantedAccessOnlyOpensThePaneEvenBeforeAnyRequest) {
  access = true;
  EXPECT_EQ(run(Action::permission()), (std::vector<std::string>{"settings capture", "refresh"}));
  // Checks that no value was stored at all, which is different from a stored false.
  EXPECT_FALSE(defaults.boolValue("screenPermissionRequested").has_value());
}

// Plays a move in two parts: the dispatch, which hands over the callback, and the later call of
// it.
TEST_F(ActionDispatcherTest, AMoveRefreshesAgainWhenDoneAndOnlyThenFinishesTheCanvasMove) {
  run(Action::moveScreen("k", {-1024, 0}));
  // Stops the test if no callback arrived, as calling an empty std::function throws.
  ASSERT_TRUE(targets.pendingMove);
  // Drops the lines of the dispatch itself, so that what follows comes from the callback alone.
  log.calls.clear();
  targets.pendingMove();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"refresh", "finishScreenMove"}));
}

// The callback may outlive the dispatcher, so it has to hold its own copies of the commands it
// calls and must not reach back through the dispatcher.
TEST_F(ActionDispatcherTest, AMoveFinishingAfterTheDispatcherIsGoneStillRefreshes) {
  std::function<void()> done;
  {
    ActionDispatcher shortLived(targets, desktop, defaults, commands());
    shortLived.dispatch(Action::moveScreen("k", {0, 900}));
    // Copied out before the block ends and destroys the dispatcher. The fixture that the commands
    // refer to lives on, so calling them afterwards is valid.
    done = targets.pendingMove;
  }
  log.calls.clear();
  done();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"refresh", "finishScreenMove"}));
}

// An empty std::function throws when called, so the dispatcher has to test each command first. The
// refresh is unset as well, which is why the log stays empty even though the fakes are in place.
TEST_F(ActionDispatcherTest, UnsetCommandsAreSkipped) {
  ActionDispatcher bare(targets, desktop, defaults, ShellCommands{});
  log.calls.clear();
  bare.dispatch(Action::checkUpdates());
  bare.dispatch(Action::permission());  // no access without the command: prompts
  bare.dispatch(Action::copyURL());
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
}  // namespace mirava
