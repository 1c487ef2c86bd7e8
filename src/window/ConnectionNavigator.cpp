/*
 * Chooses the page from two inputs: states passed to update and pages asked for through navigate.
 * A new state is compared with the stored one first, then stored, and only then may
 * navigateAutomatically move the page. A requested page goes through redirected, which swaps a
 * page that has nothing to show for one that has. News that arrives inside the settings group does
 * not move the page; it sets a deferred flag that navigate acts on when the user leaves the group.
 */
#include "window/ConnectionNavigator.h"

#include <algorithm>

namespace mirava {

namespace {

using Page = ConnectionNavigator::Page;
using State = ConnectionNavigator::State;
using Device = ConnectionViewValues::Device;

bool inSettingsGroup(Page page) { return ConnectionViewValues::inSettingsGroup(page); }

bool hasReadyUSB(const std::vector<Device>& devices) {
  return std::any_of(devices.begin(), devices.end(),
                     [](const Device& d) { return d.mode == ConnectionMode::usb && d.initialized; });
}

bool listsID(const std::vector<Device>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
}

std::optional<std::string> requestID(const State& state) {
  if (!state.connectionRequest) return std::nullopt;
  return state.connectionRequest->id;
}

}  // namespace

// Gathered while state_ still holds the old state, because the page rules run after it has been
// replaced.
struct ConnectionNavigator::Change {
  bool oldHadReadyUSB = false;
  std::size_t oldCount = 0;
  bool newArrival = false;
  bool visitChanged = false;
  bool showsSomething = false;
  bool newRequest = false;

  bool firstDevice(const State& next) const { return oldCount == 0 && !next.devices.empty(); }
};

bool ConnectionNavigator::update(const State& next) {
  // Without the hasState_ test, a first state equal to a default-made one would be reported as no
  // change.
  if (hasState_ && next == state_) return false;

  Change change;
  change.oldHadReadyUSB = hasReadyUSB(state_.devices);
  change.oldCount = state_.devices.size();
  change.newArrival = std::any_of(next.devices.begin(), next.devices.end(),
                                  [&](const Device& d) { return !listsID(state_.devices, d.id); });
  followVisit(next, change.visitChanged);
  change.showsSomething = next.browserVisit.has_value() || !next.devices.empty();
  auto oldRequestID = requestID(state_);
  // Requests are told apart by id: the same one sent again is not new, while another one taking
  // its place is.
  change.newRequest = next.connectionRequest && next.connectionRequest->id != oldRequestID;

  // Only a new request or the step from no device to some is deferred; a second device arriving
  // here is not.
  if (inSettingsGroup(page_) && (change.newRequest || change.firstDevice(next))) {
    deferredNativeConnection_ = true;
  }

  state_ = next;
  hasState_ = true;
  if (requestID(state_) != oldRequestID) resolvingRequestID_.reset();
  // Not cleared when the list empties, so the last cable device is still known after it is
  // unplugged.
  if (!state_.usbDevices.empty()) lastUSBDevice_ = state_.usbDevices.front();

  navigateAutomatically(state_, change);
  return true;
}

// How the browser visit moved between the current state and the next.
void ConnectionNavigator::followVisit(const State& next, bool& visitChanged) {
  const auto& before = state_.browserVisit;
  const auto& after = next.browserVisit;
  visitChanged = false;
  if (before && !after) {
    visitChanged = true;
    browserPresented_ = false;
  } else if (after && (!before || *before != *after)) {
    visitChanged = true;
    // A different visit takes its own confirmed flag, so an earlier confirmation does not carry
    // over. Within one visit the flag can only turn on.
    browserPresented_ = next.browserConfirmed;
  } else if (after && next.browserConfirmed) {
    browserPresented_ = true;
  }
}

void ConnectionNavigator::navigateAutomatically(const State& next, const Change& change) {
  // A new request comes before every other rule, so a device arriving in the same state does not
  // send the window to the connected page.
  if (change.newRequest) {
    // Inside the settings group the arrival waits until the user leaves it.
    if (!inSettingsGroup(page_)) page_ = Page::verification;
    return;
  }
  if (page_ == Page::verification) {
    // Arriving devices do not end the approval page while a request is pending. Once it is gone,
    // devices lead to connected, a lone browser visit to browser, and neither to pairing.
    if (next.connectionRequest) return;
    if (change.newArrival) addingIPad_ = false;
    if (!change.showsSomething) {
      page_ = Page::pairing;
    } else {
      page_ = next.devices.empty() ? Page::browser : Page::connected;
    }
    return;
  }
  if (inSettingsGroup(page_)) return;
  if (page_ == Page::legacy) {
    if (!change.oldHadReadyUSB && hasReadyUSB(next.devices)) page_ = Page::connected;
    return;
  }
  if (change.visitChanged && next.browserVisit && next.devices.empty()) {
    page_ = Page::browser;
    return;
  }
  if (change.firstDevice(next) || (change.newArrival && addingIPad_)) {
    // A browser that is watching keeps its page when the first iPad comes.
    if (page_ == Page::browser && next.browserVisit) return;
    addingIPad_ = false;
    page_ = Page::connected;
    return;
  }
  if (page_ == Page::connected && next.devices.empty()) {
    page_ = next.browserVisit ? Page::browser : Page::home;
  }
}

Page ConnectionNavigator::redirected(Page target) const {
  if (target == Page::connected && state_.devices.empty() && state_.browserVisit) return Page::browser;
  if (target == Page::verification && !state_.connectionRequest) {
    if (!state_.devices.empty()) return Page::connected;
    return state_.browserVisit ? Page::browser : Page::pairing;
  }
  return target;
}

void ConnectionNavigator::navigate(Page target) {
  // The return pages are taken from page_ before it changes. Going to browser from pairing
  // remembers pairing; from anywhere else it remembers home.
  if (target == Page::browser) browserReturnPage_ = page_ == Page::pairing ? Page::pairing : Page::home;
  if (target == Page::version) helpReturnPage_ = page_ == Page::settings ? Page::settings : Page::home;
  if (target == Page::home || target == Page::connected) addingIPad_ = false;

  // Worked out from the page asked for, before the rules below may swap it.
  bool leaving = inSettingsGroup(page_) && !inSettingsGroup(target);
  if (state_.connectionRequest) {
    if (target == Page::store || (leaving && deferredNativeConnection_)) {
      target = Page::verification;
    } else {
      target = redirected(target);
    }
  } else if (leaving && deferredNativeConnection_ && !state_.devices.empty()) {
    target = Page::connected;
  } else {
    target = redirected(target);
  }

  page_ = target;
  // The deferred news is spent by leaving the group, whichever branch chose the page.
  if (leaving) deferredNativeConnection_ = false;
  helpExpanded_ = false;
}

void ConnectionNavigator::showSettings() {
  // From a page of the settings group the way back stays where it was, so
  // leaving settings never lands inside the group again.
  if (!inSettingsGroup(page_)) previousPage_ = page_;
  navigate(Page::settings);
}

void ConnectionNavigator::toggleSettings() {
  if (page_ == Page::settings) {
    navigate(previousPage_);
  } else {
    showSettings();
  }
}

bool ConnectionNavigator::showConnectionRequest(const std::string& requestID) {
  // The notification may be older than the state: a request that is gone or replaced moves
  // nothing.
  if (!state_.connectionRequest || state_.connectionRequest->id != requestID) return false;
  navigate(Page::verification);
  return true;
}

}  // namespace mirava
