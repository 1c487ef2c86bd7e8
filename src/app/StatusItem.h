#pragma once
// The menu-bar item: a tray icon with a menu holding "Show Mirava" and the
// "Connections" submenu. The menu is always built; the icon exists only while
// the desktop hosts tray items (a StatusNotifierWatcher with a host on the
// session bus, or an X11 system tray), so on a bare X server the program runs
// without it. Main thread only; the shell calls build() at launch and after a
// language change, setVisible() when the setting changes.

#include <QPointer>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace mirava {

class ConnectionsMenu;

class StatusItem {
 public:
  struct Hooks {
    std::function<void()> showMainWindow;
    // Whether a tray host exists; unset: trayHostAvailable().
    std::function<bool()> hostAvailable;
  };

  // The connections submenu must outlive the item.
  StatusItem(ConnectionsMenu& connections, Hooks hooks);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Gives the item a fresh menu and shows it when `visible`.
  void build(bool visible);
  void setVisible(bool visible);

  QMenu* menu() const { return menu_.get(); }
  // Null without a tray host.
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  bool visible() const { return visible_; }

 private:
  void makeTray();

  ConnectionsMenu& connections_;
  Hooks hooks_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool visible_ = false;
};

// A StatusNotifierWatcher on the session bus reports a registered host, or
// Qt sees an X11 system tray.
bool trayHostAvailable();

}  // namespace mirava
