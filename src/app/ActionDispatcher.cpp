/*
 * Turns one action value from the connection window into calls on the targets, the desktop, the
 * stored defaults or the shell's optional commands. dispatch() runs effect() and then refresh(),
 * while carryOut() runs effect() alone, so cases that must redraw for either caller refresh inside
 * effect() themselves. A case that needs a value reads it with action.value<T>() and does nothing
 * when none comes back. The actions for permission, the viewer address and the legacy guide lead
 * to public methods, which an owner can also call directly.
 */
#include "app/ActionDispatcher.h"

#include "model/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"
#include "services/ServiceOrigin.h"

namespace mirava {

namespace {

// The language is read at each call, so a link asked for after a language change already has the
// new path.
std::string languagePath(const char* english, const char* other) {
  return serviceOrigin() + (currentAppLanguage() == AppLanguage::english ? english : other);
}

// Calling an empty std::function throws std::bad_function_call, so commands without a result go
// through this check and an unset one is skipped.
template <class Function, class... Arguments>
void callIfSet(const Function& function, Arguments&&... arguments) {
  if (function) function(std::forward<Arguments>(arguments)...);
}

}  // namespace

ActionDispatcher::ActionDispatcher(ActionTargets& targets, DesktopServices& desktop, UserDefaults& defaults,
                                   ShellCommands commands)
    : targets_(targets), desktop_(desktop), defaults_(defaults), commands_(std::move(commands)) {}

std::string ActionDispatcher::setupURL() { return languagePath("/en/start", "/start"); }

std::string ActionDispatcher::legacyGuideURL() { return languagePath("/en/install-legacy", "/install-legacy"); }

ConnectionMode ActionDispatcher::preferredMode(const UserDefaults& defaults) {
  return defaults.string(connectionModeKey) == std::optional<std::string>("lan") ? ConnectionMode::lan
                                                                                : ConnectionMode::direct;
}

bool ActionDispatcher::showsMenuBar(const UserDefaults& defaults) {
  return defaults.boolValue(showMenuBarKey).value_or(true);
}

// The refresh runs even when the action held no usable value and effect() changed nothing.
void ActionDispatcher::dispatch(const Action& action) {
  effect(action);
  refresh();
}

void ActionDispatcher::refresh() const { callIfSet(commands_.refresh); }

// An unset command counts as no access: requestScreenPermission() then takes its asking path and
// copyURL() copies nothing.
bool ActionDispatcher::captureAccess() const { return commands_.captureAccess && commands_.captureAccess(); }

void ActionDispatcher::effect(const Action& action) {
  using Case = Action::Case;
  const std::string id = action.id();
  switch (action.kind) {
    case Case::disconnectDevice:
      targets_.disconnect(id);
      return;
    case Case::forgetDevice:
      (void)targets_.forgetDevice(id);
      // Refreshes here so that the change shows after carryOut() too; through dispatch() a second
      // refresh follows. It runs whether or not the device was forgotten, since the result is
      // dropped.
      refresh();
      return;
    case Case::blockDevice:
      targets_.blockDevice(id);
      refresh();
      return;
    case Case::unblockDevice:
      targets_.unblockDevice(id);
      refresh();
      return;
    case Case::setAutoReconnect:
      if (auto value = action.value<ConnectionViewValues::ForDevice<bool>>()) {
        // The value comes first and the id second here, the reverse of the setters further down.
        targets_.setAutoReconnect(value->value, value->id);
      }
      return;
    case Case::connectionMode:
      if (auto mode = action.value<ConnectionMode>()) {
        // preferredMode() reads this key back and knows just the word "lan", so the text
        // toString() gives for that mode must stay the same.
        defaults_.set(connectionModeKey, std::string(toString(*mode)));
        targets_.updatePreferredMode(*mode);
      }
      return;
    case Case::language:
      if (auto language = action.value<AppLanguage>()) {
        // Switched before the menus are rebuilt, so that texts chosen by the current language come
        // out in the new one.
        setCurrentAppLanguage(*language);
        callIfSet(commands_.rebuildMenus);
      }
      return;
    case Case::autoUpdates:
      // Nothing goes into defaults_ here, unlike the menu-bar case below, because the command
      // stores the setting itself.
      if (auto on = action.value<bool>()) callIfSet(commands_.setAutoCheck, *on);
      return;
    case Case::menuBar:
      if (auto on = action.value<bool>()) {
        defaults_.set(showMenuBarKey, *on);
        callIfSet(commands_.setMenuBarVisible, *on);
      }
      return;
    case Case::respondToConnectionRequest:
      if (auto answer = action.value<ConnectionViewValues::RequestAnswer>()) {
        targets_.respond(answer->requestID, answer->allow);
      }
      return;
    case Case::setOrientation:
      if (auto value = action.value<ConnectionViewValues::ForDevice<ScreenOrientation>>()) {
        targets_.setOrientation(value->id, value->value);
      }
      return;
    case Case::setZoom:
      if (auto value = action.value<ConnectionViewValues::ForDevice<std::uint8_t>>()) {
        targets_.setZoom(value->id, value->value);
      }
      return;
    case Case::setScreenMode:
      if (auto value = action.value<ConnectionViewValues::ForDevice<ScreenMode>>()) {
        targets_.setMode(value->id, value->value);
      }
      return;
    case Case::setScreenQuality:
      if (auto value = action.value<ConnectionViewValues::ForDevice<ScreenQuality>>()) {
        targets_.setQuality(value->id, value->value);
      }
      return;
    case Case::retryScreen:
      targets_.retry(id);
      return;
    case Case::moveScreen:
      if (auto value = action.value<ConnectionViewValues::ForDevice<ScreenOrigin>>()) {
        // The second refresh shows the new place; the window learns of the
        // move only after it, so the canvas never shows the old one again.
        targets_.move(value->id, value->value, [refresh = commands_.refresh, finish = commands_.finishScreenMove] {
          callIfSet(refresh);
          callIfSet(finish);
        });
      }
      return;
    case Case::permission:
      requestScreenPermission();
      return;
    case Case::copyURL:
      copyURL();
      return;
    case Case::copySetupLink:
      desktop_.copyText(setupURL());
      return;
    case Case::openStore:
      desktop_.openURL(setupURL());
      return;
    case Case::legacyGuide:
      openLegacyGuide();
      return;
    case Case::checkUpdates:
      callIfSet(commands_.checkForUpdates);
      return;
    case Case::browserPreview:
      callIfSet(commands_.startBrowserService);
      return;
    case Case::disconnectBrowser:
      callIfSet(commands_.disconnectBrowser);
      return;
    case Case::openDisplaySettings:
      desktop_.openSettings(SettingsPane::displays);
      return;
  }
}

// With access it opens the system's pane. Without access, the first call asks the system and later
// calls open the pane together with the guide, because the stored flag says the question has been
// put once.
void ActionDispatcher::requestScreenPermission() {
  if (captureAccess()) {
    desktop_.openSettings(SettingsPane::screenCapture);
    return;
  }
  if (defaults_.boolValue(permissionRequestedKey) != std::optional<bool>(true)) {
    // Stored before asking, so the refresh below already finds the flag set.
    defaults_.set(permissionRequestedKey, true);
    callIfSet(commands_.requestCaptureAccess);
    refresh();
    return;
  }
  desktop_.openSettings(SettingsPane::screenCapture);
  callIfSet(commands_.showPermissionGuide);
}

void ActionDispatcher::copyURL() {
  // viewerURL returns a value, so it is checked here and not through callIfSet(); without an
  // address the clipboard is left as it was.
  if (!captureAccess() || !commands_.viewerURL) return;
  if (auto address = commands_.viewerURL()) desktop_.copyText(*address);
}

void ActionDispatcher::openLegacyGuide() { desktop_.openURL(legacyGuideURL()); }

}  // namespace mirava
