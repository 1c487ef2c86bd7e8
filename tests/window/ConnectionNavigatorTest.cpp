/*
 * Checks how a page navigator picks the current page from successive connection states and from
 * explicit user moves. The builder functions make states with devices, a browser visit or a
 * pending request; the fixture brings a navigator to a known page, and the tests then feed it a
 * state or a call and compare the page and its flags. Order matters throughout: the outcome
 * depends on the previous state and on the page shown when the new one arrives. Table tests start
 * each row with a fresh navigator, while the step-by-step tests carry one navigator through the
 * whole sequence.
 */
#include "window/ConnectionNavigator.h"

#include <ostream>

#include <gtest/gtest.h>

#include "window/MemoryDefaultsScope.h"

namespace mirava {

using Page = ConnectionNavigator::Page;

// Lets a failed comparison print a page by name. It sits outside the unnamed namespace because
// GoogleTest finds it by argument-dependent lookup, which searches the namespace enclosing the
// enum's class.
std::ostream& operator<<(std::ostream& out, Page page) {
  // Indexed by the enum's numeric value, so the names must stay in the order of the enumerators,
  // one for each. Value 0 prints "home" and value 5 "verification".
  static const char* names[] = {"home",         "setup",  "browser",   "store",    "pairing", "verification",
                                "legacy",       "connected", "settings", "version", "devices"};
  return out << names[static_cast<int>(page)];
}

namespace {

using V = ConnectionViewValues;
using State = V::State;

V::Device device(std::string id, ConnectionMode mode = ConnectionMode::lan, bool initialized = false) {
  V::Device d;
  d.id = std::move(id);
  // Reads d.id rather than the parameter, which has just been moved from. The id "a" gives the
  // name "iPad a".
  d.name = "iPad " + d.id;
  d.mode = mode;
  d.initialized = initialized;
  return d;
}

V::ConnectionRequest request(std::string id) {
  V::ConnectionRequest r;
  r.id = std::move(id);
  r.name = "New iPad";
  return r;
}

// Small builders so each case reads as the situation it describes.
State withDevices(std::vector<V::Device> devices) {
  State s;
  s.devices = std::move(devices);
  return s;
}
// Browser visit and devices are independent parts of the state, so a case can combine them:
// withVisit(1, false, {a}) is an unconfirmed visit beside one connected device.
State withVisit(int visit, bool confirmed = false, std::vector<V::Device> devices = {}) {
  State s = withDevices(std::move(devices));
  s.browserVisit = visit;
  s.browserConfirmed = confirmed;
  return s;
}
State withRequest(std::string id, std::vector<V::Device> devices = {}) {
  State s = withDevices(std::move(devices));
  s.connectionRequest = request(std::move(id));
  // Keeps the count in step with the single request set above, so the state does not contradict
  // itself.
  s.pendingRequestCount = 1;
  return s;
}

class ConnectionNavigatorTest : public ::testing::Test {
 protected:
  // A navigator that has accepted `state` and then shows `page`.
  ConnectionNavigator at(Page page, const State& state) {
    // The state goes in before the move because accepting it may change the page by itself;
    // navigating afterwards settles on the wanted one. That move can be redirected too, so the
    // result is checked. The check is EXPECT rather than ASSERT because ASSERT macros cannot be
    // used in a function that returns a value.
    ConnectionNavigator nav;
    nav.update(state);
    nav.navigate(page);
    EXPECT_EQ(nav.page(), page) << "could not reach the starting page";
    return nav;
  }

  // GoogleTest builds a new fixture for each test, so this scope spans one whole test body.
  // Navigators created in a loop inside a test share it.
  test::MemoryDefaultsScope defaults;
};

TEST_F(ConnectionNavigatorTest, FirstStateRunsTheRulesAgainstTheDefaultState) {
  struct Case {
    const char* name;
    State first;
    Page expected;
  };
  const Case cases[] = {
      {"nothing", State(), Page::home},
      {"a device", withDevices({device("a")}), Page::connected},
      {"a request", withRequest("R"), Page::verification},
      {"a browser visit", withVisit(1), Page::browser},
  };
  for (const auto& c : cases) {
    ConnectionNavigator nav;
    // The first update counts as a change even when it equals a default State, as in the "nothing"
    // row. The same call made a second time would return false.
    EXPECT_TRUE(nav.update(c.first)) << c.name;
    EXPECT_EQ(nav.page(), c.expected) << c.name;
    EXPECT_TRUE(nav.hasState());
  }
}

TEST_F(ConnectionNavigatorTest, AnEqualStateIsIgnored) {
  ConnectionNavigator nav;
  EXPECT_TRUE(nav.update(State()));
  EXPECT_FALSE(nav.update(State()));
  State changed;
  // A difference in the status text alone is enough for the state to count as new.
  changed.status = "x";
  EXPECT_TRUE(nav.update(changed));
  EXPECT_FALSE(nav.update(changed));
}

TEST_F(ConnectionNavigatorTest, AutomaticPageChanges) {
  struct Case {
    const char* name;
    Page page;
    State before;
    State after;
    Page expected;
  };
  const auto a = device("a");
  const auto b = device("b");
  // Both carry the id "u" and differ only in the initialized flag, so going from one to the other
  // tests a device becoming ready, not a device arriving.
  const auto usbReady = device("u", ConnectionMode::usb, true);
  const auto usbNotReady = device("u", ConnectionMode::usb, false);
  // When a request is answered, a connected device leads to connected, otherwise a running visit
  // to browser, otherwise to pairing. Settings, devices and version hold their page whatever
  // arrives. Legacy is left when a USB device turns ready: one that was ready before does not
  // count, so adding b beside it changes nothing.
  const Case cases[] = {
      {"first iPad on home", Page::home, State(), withDevices({a}), Page::connected},
      {"first iPad on pairing", Page::pairing, State(), withDevices({a}), Page::connected},
      {"first iPad while a browser watches", Page::browser, withVisit(1), withVisit(1, false, {a}), Page::browser},
      {"first iPad on browser page without visit", Page::browser, State(), withDevices({a}), Page::connected},
      {"visit starts on pairing", Page::pairing, State(), withVisit(1), Page::browser},
      {"visit starts on setup", Page::setup, State(), withVisit(3), Page::browser},
      {"visit starts beside a device", Page::connected, withDevices({a}), withVisit(1, false, {a}), Page::connected},
      {"second iPad without adding", Page::connected, withDevices({a}), withDevices({a, b}), Page::connected},
      {"second iPad on store without adding", Page::store, withDevices({a}), withDevices({a, b}), Page::store},
      {"last device leaves, visit goes on", Page::connected, withVisit(1, false, {a}), withVisit(1), Page::browser},
      {"last device leaves", Page::connected, withDevices({a}), State(), Page::home},
      {"request arrives", Page::connected, withDevices({a}), withRequest("R", {a}), Page::verification},
      {"request arrives on setup", Page::setup, State(), withRequest("R"), Page::verification},
      {"another request replaces it", Page::verification, withRequest("R"), withRequest("S"), Page::verification},
      {"request still pending", Page::verification, withRequest("R"), withRequest("R", {a}), Page::verification},
      {"request answered, device in", Page::verification, withRequest("R"), withDevices({a}), Page::connected},
      {"request answered, visit only", Page::verification, withRequest("R", {}), withVisit(1), Page::browser},
      {"request answered, nothing", Page::verification, withRequest("R"), State(), Page::pairing},
      {"request on settings waits", Page::settings, State(), withRequest("R"), Page::settings},
      {"device on devices page waits", Page::devices, State(), withDevices({a}), Page::devices},
      {"visit on version page waits", Page::version, State(), withVisit(1), Page::version},
      {"legacy: ready usb already there", Page::legacy, withDevices({usbReady}), withDevices({usbReady, b}),
       Page::legacy},
      {"legacy: usb becomes ready", Page::legacy, withDevices({usbNotReady}), withDevices({usbReady}),
       Page::connected},
      {"legacy: usb not ready", Page::legacy, State(), withDevices({usbNotReady}), Page::legacy},
      {"legacy: visit starts", Page::legacy, State(), withVisit(1), Page::legacy},
  };
  for (const auto& c : cases) {
    auto nav = at(c.page, c.before);
    // The before and after states of a row must differ, or update would ignore the second one and
    // return false.
    EXPECT_TRUE(nav.update(c.after)) << c.name;
    EXPECT_EQ(nav.page(), c.expected) << c.name;
  }
}

TEST_F(ConnectionNavigatorTest, AddingAFurtherIPadReturnsToTheDisplays) {
  auto nav = at(Page::connected, withDevices({device("a")}));
  nav.setAddingIPad(true);
  nav.navigate(Page::store);
  EXPECT_EQ(nav.page(), Page::store);
  EXPECT_TRUE(nav.addingIPad());
  // The adding flag makes the difference here: the same second device arriving on store without it
  // leaves the page on store, as a row of the automatic changes table shows. The arrival also uses
  // the flag up.
  nav.update(withDevices({device("a"), device("b")}));
  EXPECT_EQ(nav.page(), Page::connected);
  EXPECT_FALSE(nav.addingIPad());

  // Going home or to the displays gives the wish up.
  nav.setAddingIPad(true);
  nav.navigate(Page::home);
  EXPECT_FALSE(nav.addingIPad());
}

TEST_F(ConnectionNavigatorTest, AnArrivalWhileApprovingEndsTheAddingWish) {
  auto nav = at(Page::connected, withDevices({device("a")}));
  nav.setAddingIPad(true);
  nav.update(withRequest("R", {device("a")}));
  ASSERT_EQ(nav.page(), Page::verification);
  // With the request gone and a device present, the page would become connected even without the
  // flag. What this case adds is that the flag is cleared on this path as well.
  nav.update(withDevices({device("a"), device("b")}));
  EXPECT_EQ(nav.page(), Page::connected);
  EXPECT_FALSE(nav.addingIPad());
}

TEST_F(ConnectionNavigatorTest, FirstDeviceInSettingsIsShownWhenLeavingTheGroup) {
  auto nav = at(Page::home, State());
  nav.showSettings();
  ASSERT_EQ(nav.page(), Page::settings);
  EXPECT_EQ(nav.previousPage(), Page::home);
  // Going from no devices to one would normally open connected, but settings holds its page and
  // the change is remembered as deferred.
  nav.update(withDevices({device("a")}));
  EXPECT_EQ(nav.page(), Page::settings);
  EXPECT_TRUE(nav.deferredNativeConnection());
  // The toggle aims for home, yet the deferred connection overrides that target and is then
  // cleared.
  nav.toggleSettings();  // back to the remembered page, home
  EXPECT_EQ(nav.page(), Page::connected);
  EXPECT_FALSE(nav.deferredNativeConnection());
}

TEST_F(ConnectionNavigatorTest, RequestInSettingsGroupWinsWhenLeaving) {
  struct Case {
    const char* name;
    State meanwhile;  // what the state is when the user leaves
    Page target;
    Page expected;
  };
  // The destination is decided by the state at the moment of leaving, not by the one that caused
  // the deferral. In the last row the request has vanished and no device came, so the user's own
  // target, setup, stands.
  const Case cases[] = {
      {"still pending", withRequest("R"), Page::home, Page::verification},
      {"still pending, to setup", withRequest("R"), Page::setup, Page::verification},
      {"answered, device connected", withDevices({device("a")}), Page::home, Page::connected},
      {"answered, nothing connected", State(), Page::setup, Page::setup},
  };
  for (const auto& c : cases) {
    auto nav = at(Page::settings, State());
    nav.navigate(Page::version);
    ASSERT_EQ(nav.page(), Page::version);
    nav.update(withRequest("R"));
    EXPECT_EQ(nav.page(), Page::version) << c.name;
    EXPECT_TRUE(nav.deferredNativeConnection()) << c.name;
    // In the two "still pending" rows this equals the state just accepted, so update ignores it;
    // the other two rows replace the request.
    nav.update(c.meanwhile);
    nav.navigate(Page::devices);  // moving inside the group keeps the deferral
    EXPECT_EQ(nav.page(), Page::devices) << c.name;
    EXPECT_TRUE(nav.deferredNativeConnection()) << c.name;
    nav.navigate(c.target);
    EXPECT_EQ(nav.page(), c.expected) << c.name;
    EXPECT_FALSE(nav.deferredNativeConnection()) << c.name;
  }
}

TEST_F(ConnectionNavigatorTest, LaterDevicesInSettingsAreNotDeferred) {
  // One device is already known before the second arrives, so this is not a first connection and
  // leaving for home is not redirected.
  auto nav = at(Page::settings, withDevices({device("a")}));
  nav.update(withDevices({device("a"), device("b")}));
  EXPECT_FALSE(nav.deferredNativeConnection());
  nav.navigate(Page::home);
  EXPECT_EQ(nav.page(), Page::home);
}

TEST_F(ConnectionNavigatorTest, ExplicitNavigationRedirects) {
  struct Case {
    const char* name;
    State state;
    Page target;
    Page expected;
  };
  // A pending request takes over a move to store but not one to setup. Connected without devices
  // gives way to a running visit, even while a request waits, and is shown as asked when there is
  // no visit.
  const Case cases[] = {
      {"store while a request waits", withRequest("R"), Page::store, Page::verification},
      {"setup while a request waits", withRequest("R"), Page::setup, Page::setup},
      {"connected without devices, visit on", withVisit(1), Page::connected, Page::browser},
      {"connected without devices or visit", State(), Page::connected, Page::connected},
      {"connected while a request waits, visit on", [] {
         State s = withRequest("R");
         s.browserVisit = 1;
         return s;
       }(), Page::connected, Page::browser},
      {"verification without request, device", withDevices({device("a")}), Page::verification, Page::connected},
      {"verification without request, visit", withVisit(1), Page::verification, Page::browser},
      {"verification without anything", State(), Page::verification, Page::pairing},
      {"verification with request", withRequest("R"), Page::verification, Page::verification},
  };
  for (const auto& c : cases) {
    auto nav = at(Page::home, State());
    nav.update(c.state);
    // Accepting the state may already have moved the page, for example to verification for a
    // request. Setup is a usable starting point because it is not redirected even while a request
    // is pending, so the move under test is a real change of page.
    if (nav.page() != Page::home) nav.navigate(Page::setup);
    nav.navigate(c.target);
    EXPECT_EQ(nav.page(), c.expected) << c.name;
  }
}

TEST_F(ConnectionNavigatorTest, BackTargetsFollowWhereThePageWasEntered) {
  auto nav = at(Page::pairing, State());
  nav.navigate(Page::browser);
  EXPECT_EQ(nav.browserReturnPage(), Page::pairing);
  // The return page is recorded on entry, so the browser page has to be left and entered again.
  // Coming from pairing it leads back to pairing, coming from setup to home.
  nav.navigate(Page::setup);
  nav.navigate(Page::browser);
  EXPECT_EQ(nav.browserReturnPage(), Page::home);

  nav.navigate(Page::settings);
  nav.navigate(Page::version);
  EXPECT_EQ(nav.helpReturnPage(), Page::settings);
  // Version works the same way: entered from settings it returns there, entered from setup it
  // returns home.
  nav.navigate(Page::setup);
  nav.navigate(Page::version);
  EXPECT_EQ(nav.helpReturnPage(), Page::home);
}

TEST_F(ConnectionNavigatorTest, SettingsGearFromInsideTheGroupKeepsTheWayOut) {
  auto nav = at(Page::pairing, State());
  nav.toggleSettings();
  ASSERT_EQ(nav.page(), Page::settings);
  EXPECT_EQ(nav.previousPage(), Page::pairing);
  nav.navigate(Page::devices);
  // The toggle has two effects: on devices it goes to settings, and on settings it leaves the
  // group. The remembered page must stay pairing in the first case, or the later toggle would lead
  // back to devices.
  nav.toggleSettings();  // the gear on the devices page
  EXPECT_EQ(nav.page(), Page::settings);
  EXPECT_EQ(nav.previousPage(), Page::pairing);
  nav.navigate(Page::version);
  nav.showSettings();  // the menu command on the version page
  EXPECT_EQ(nav.previousPage(), Page::pairing);
  nav.toggleSettings();
  EXPECT_EQ(nav.page(), Page::pairing);
  nav.showSettings();
  nav.showSettings();  // already on settings: the way back stays
  EXPECT_EQ(nav.previousPage(), Page::pairing);
}

TEST_F(ConnectionNavigatorTest, NotificationClickOpensOnlyThePendingRequest) {
  auto nav = at(Page::connected, withDevices({device("a")}));
  nav.update(withRequest("R", {device("a")}));
  // Leaves the approval page while the request is still pending, so that a click has somewhere to
  // return from. The id must match the pending request, hence "OLD" is refused and the page stays.
  nav.navigate(Page::connected);
  EXPECT_FALSE(nav.showConnectionRequest("OLD"));
  EXPECT_EQ(nav.page(), Page::connected);
  EXPECT_TRUE(nav.showConnectionRequest("R"));
  EXPECT_EQ(nav.page(), Page::verification);

  nav.update(withDevices({device("a")}));
  nav.navigate(Page::home);
  EXPECT_FALSE(nav.showConnectionRequest("R"));
  EXPECT_EQ(nav.page(), Page::home);
}

TEST_F(ConnectionNavigatorTest, ResolvingRequestIsClearedWhenTheRequestChanges) {
  auto nav = at(Page::home, State());
  nav.update(withRequest("R"));
  nav.setResolvingRequestID("R");
  State same = withRequest("R");
  // Makes the state differ while the request id stays "R", so the update is processed and the id
  // being resolved must survive it.
  same.status = "changed";
  nav.update(same);
  EXPECT_EQ(nav.resolvingRequestID(), "R");
  nav.update(withDevices({device("a")}));
  EXPECT_FALSE(nav.resolvingRequestID().has_value());
  EXPECT_EQ(nav.page(), Page::connected);
}

TEST_F(ConnectionNavigatorTest, BrowserPresentedFollowsTheVisit) {
  struct Step {
    std::optional<int> visit;
    bool confirmed;
    bool presented;
  };
  // The steps build on each other and must keep this order. Once a visit has been confirmed it
  // stays presented until its number changes or it ends: visit 1 remains true in the fourth step
  // although confirmed is false again. Confirmation without a visit does not present anything.
  const Step steps[] = {
      {std::nullopt, false, false},
      {1, false, false},  // a new visit, nothing painted yet
      {1, true, true},    // painted
      {1, false, true},   // the same visit keeps its live form
      {2, false, false},  // a new visit starts over
      {2, true, true},
      {std::nullopt, true, false},  // the visit ended
      {3, true, true},              // a new visit already confirmed
  };
  ConnectionNavigator nav;
  int index = 0;
  for (const auto& step : steps) {
    State s;
    s.browserVisit = step.visit;
    s.browserConfirmed = step.confirmed;
    s.status = std::to_string(index);  // never equal to the previous state
    nav.update(s);
    EXPECT_EQ(nav.browserPresented(), step.presented) << "step " << index;
    ++index;
  }
}

TEST_F(ConnectionNavigatorTest, LastUSBDeviceIsKeptWhenTheCableGoes) {
  ConnectionNavigator nav;
  EXPECT_FALSE(nav.lastUSBDevice().has_value());
  State s;
  // The first entry of the list is the one remembered. The empty state that follows has no USB
  // devices, yet the remembered one must not be reset.
  s.usbDevices = {{"1", "First", "17.2"}, {"2", "Second", "14.8"}};
  nav.update(s);
  ASSERT_TRUE(nav.lastUSBDevice().has_value());
  EXPECT_EQ(nav.lastUSBDevice()->name, "First");
  nav.update(State());
  ASSERT_TRUE(nav.lastUSBDevice().has_value());
  EXPECT_EQ(nav.lastUSBDevice()->id, "1");
}

TEST_F(ConnectionNavigatorTest, NavigationHidesTheHelpText) {
  auto nav = at(Page::pairing, State());
  nav.toggleHelp();
  EXPECT_TRUE(nav.helpExpanded());
  // This visit moves the page from pairing to browser, so the help text outlives a real page
  // change; the explicit move afterwards is what hides it.
  nav.update(withVisit(9));  // automatic changes leave it alone
  EXPECT_TRUE(nav.helpExpanded());
  nav.navigate(Page::pairing);
  EXPECT_FALSE(nav.helpExpanded());
}

}  // namespace
}  // namespace mirava
