#pragma once
// Carries out the connection window's actions: each case reaches the native
// server, the screen manager, the desktop, the settings or a command of the
// shell, and every case ends in one refresh. Main thread only; the shell owns
// it and calls dispatch() from the window's onAction. It keeps no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/DesktopServices.h"
#include "model/ConnectionMode.h"
#include "model/ScreenSettings.h"
#include "window/ConnectionViewValues.h"

namespace mirava {

class UserDefaults;

// The native server's and the screen manager's operations behind the actions.
// The callees ignore ids they do not hold.
class ActionTargets {
 public:
  virtual ~ActionTargets() = default;
  virtual void disconnect(const std::string& deviceID) = 0;
  // False while the device is connected or waiting for approval.
  virtual bool forgetDevice(const std::string& deviceID) = 0;
  virtual void blockDevice(const std::string& deviceID) = 0;
  virtual void unblockDevice(const std::string& deviceID) = 0;
  virtual void setAutoReconnect(bool on, const std::string& deviceID) = 0;
  virtual void updatePreferredMode(ConnectionMode mode) = 0;
  virtual void respond(const std::string& requestID, bool allow) = 0;
  virtual void setZoom(const std::string& deviceID, std::uint8_t value) = 0;
  virtual void setOrientation(const std::string& key, ScreenOrientation orientation) = 0;
  virtual void setMode(const std::string& key, ScreenMode mode) = 0;
  virtual void setQuality(const std::string& key, ScreenQuality quality) = 0;
  virtual void retry(const std::string& key) = 0;
  // `done` runs on the main queue once the move has been applied or refused.
  virtual void move(const std::string& key, ScreenOrigin origin, std::function<void()> done) = 0;
};

// The shell's own commands the actions use. Unset ones are skipped.
struct ShellCommands {
  std::function<void()> refresh;
  // Rebuilds the main menu and the menu-bar item and forgets the connections
  // submenu's lines, after a language change.
  std::function<void()> rebuildMenus;
  std::function<void(bool visible)> setMenuBarVisible;
  // Stores the automatic-update setting and sets the menu toggle to match.
  std::function<void(bool on)> setAutoCheck;
  std::function<void()> checkForUpdates;
  std::function<void()> startBrowserService;
  std::function<void()> disconnectBrowser;
  // Tells the window that the move it asked for has been applied.
  std::function<void()> finishScreenMove;
  std::function<bool()> captureAccess;
  // Asks the system for capture access (X11 has no such prompt).
  std::function<void()> requestCaptureAccess;
  std::function<std::optional<std::string>()> viewerURL;
  // Shows the permission guide, creating it when the shell holds none.
  std::function<void()> showPermissionGuide;
};

class ActionDispatcher {
 public:
  using Action = ConnectionViewValues::Action;

  static constexpr const char* connectionModeKey = "defaultConnectionMode";
  static constexpr const char* showMenuBarKey = "showMenuBar";
  static constexpr const char* permissionRequestedKey = "screenPermissionRequested";

  // The targets, the desktop and the defaults must outlive the dispatcher.
  ActionDispatcher(ActionTargets& targets, DesktopServices& desktop, UserDefaults& defaults, ShellCommands commands);

  // The action's effect, then one refresh.
  void dispatch(const Action& action);
  // The effect alone, for an owner that refreshes by itself.
  void carryOut(const Action& action) { effect(action); }

  void requestScreenPermission();
  void copyURL();
  void openLegacyGuide();

  // serviceOrigin() + "/en/start" in English, + "/start" otherwise.
  static std::string setupURL();
  // serviceOrigin() + "/en/install-legacy" in English, + "/install-legacy" otherwise.
  static std::string legacyGuideURL();
  // lan exactly when "defaultConnectionMode" holds "lan"; direct otherwise.
  static ConnectionMode preferredMode(const UserDefaults& defaults);
  // The Boolean under "showMenuBar"; true when absent or not a Boolean.
  static bool showsMenuBar(const UserDefaults& defaults);

 private:
  void effect(const Action& action);
  void refresh() const;
  bool captureAccess() const;

  ActionTargets& targets_;
  DesktopServices& desktop_;
  UserDefaults& defaults_;
  ShellCommands commands_;
};

}  // namespace mirava
