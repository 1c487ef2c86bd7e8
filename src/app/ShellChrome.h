#pragma once
// Everything of the shell around the window's content: the menu bar, the
// menu-bar item and its connections submenu, the update commands, the
// connection-request notification, the permission guide and the action
// dispatcher. It sees every state the delegate hands the window (through
// windowPort()) and keeps the submenu, the notification and the guide in step
// with it. Main thread only; the program's composition makes one.

#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "app/ActionDispatcher.h"
#include "app/ScreenRecordingGuide.h"
#include "app/ShellPorts.h"
#include "services/UpdateProtocol.h"

class QDBusConnection;
class QMenuBar;
class QWidget;

namespace mirava {

class AppDelegate;
class ConnectionView;
class ConnectionsMenu;
class MainMenu;
class RequestNotifier;
class StatusItem;
class UpdateCommands;
class UpdaterPort;

class ShellChrome {
 public:
  struct Parts {
    QWidget* window = nullptr;  // the main window, holding the view at its top left
    ConnectionView* view = nullptr;
    std::shared_ptr<DisplaySessionPort> session;
    std::shared_ptr<ActionTargets> targets;
    std::shared_ptr<FrameStore> store;
    std::shared_ptr<UpdaterPort> updater;
    std::shared_ptr<DesktopServices> desktop;
    std::function<bool()> captureAccess;
    // The settings window the permission guide follows. Unset on X11: capture
    // is refused only under XWayland, where the settings program is a Wayland
    // window no X11 client sees; so no guide is made there.
    ScreenRecordingGuide::SettingsWindow settingsWindow;
    // The menu's quit command: winds the program down like closing the window.
    std::function<void()> quit;
  };

  explicit ShellChrome(Parts parts);
  ~ShellChrome();
  ShellChrome(const ShellChrome&) = delete;
  ShellChrome& operator=(const ShellChrome&) = delete;

  // Once the delegate exists; every command holds it weakly.
  void attach(std::weak_ptr<AppDelegate> delegate);
  // The port the delegate draws through: the inner one, then the chrome's share.
  std::shared_ptr<WindowPort> windowPort(std::shared_ptr<WindowPort> inner);
  // The actions the delegate does not carry out itself (no refresh of its own).
  void carryOut(const ConnectionViewValues::Action& action);
  // The main menu (on a menu bar above the view) and the menu-bar item.
  void makeMainMenu();
  void makeMenuBar();
  // The updater's onAvailable.
  void updateAvailable(const UpdateProtocol::Response& reply);
  // Withdraws the posted notification before the program ends.
  void terminate();
  // The session bus, once connected: notifications, and the menu-bar item's
  // StatusNotifierWatcher when `tray` (Qt's own tray support has the bus).
  void useSessionBus(const QDBusConnection& bus, bool tray = true);

  void showMainWindow();
  void showSettings();
  bool connectionWindowIsVisible() const;

  // Called with every state the window gets.
  void stateShown(const ConnectionViewValues::State& state);

  ConnectionsMenu& connectionsMenu() const { return *connections_; }
  StatusItem& statusItem() const { return *statusItem_; }
  UpdateCommands& updates() const { return *updates_; }
  QMenuBar* menuBar() const { return bar_; }
  const std::optional<std::string>& presentedConnectionRequestID() const { return presented_; }
  ScreenRecordingGuide* guide() const { return guide_.get(); }

 private:
  void refresh() const;
  void showPermissionGuide();
  std::optional<std::string> oldestRequestID() const;
  void openRequest(const std::string& requestID);
  ShellCommands commands();

  Parts parts_;
  std::weak_ptr<AppDelegate> delegate_;
  std::unique_ptr<UpdateCommands> updates_;
  QPointer<QMenuBar> bar_;
  std::unique_ptr<MainMenu> mainMenu_;
  std::unique_ptr<ConnectionsMenu> connections_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<RequestNotifier> notifier_;
  std::unique_ptr<ActionDispatcher> dispatcher_;
  std::unique_ptr<ScreenRecordingGuide> guide_;
  std::optional<std::string> presented_;
};

}  // namespace mirava
