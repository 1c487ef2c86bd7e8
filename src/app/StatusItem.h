#pragma once
// The menu-bar item: a tray icon with a menu holding "Show Mirava" and the
// "Connections" submenu. The menu is always built; the icon exists only while
// the desktop hosts tray items (a StatusNotifierWatcher with a host on the
// session bus, or an X11 system tray), so on a bare X server the program runs
// without it. A host that starts later is noticed (the watcher's name and
// host signals on the bus, and a look every two seconds while there is no
// icon), and the item appears then. The watcher is asked without waiting
// for its answer (one that does not answer in 2 s counts as no host), once
// useBus() gives the session bus; until then only an X11 tray counts. Main
// thread only; the shell calls build() at launch and after a language
// change, setVisible() when the setting changes.

#include <QDBusConnection>
#include <QPixmap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QImage;
class QMenu;
class QObject;
class QPalette;
class QSystemTrayIcon;

namespace mirava {

class ConnectionsMenu;

class StatusItem {
 public:
  struct Hooks {
    std::function<void()> showMainWindow;
    // Whether a tray host exists; unset: askTrayHost().
    std::function<bool()> hostAvailable;
  };

  // The themed name the icon carries once installed in an icon theme:
  // StatusNotifierItem hosts that find it draw it recoloured for their panel.
  // Without it installed the item carries no name, only its picture.
  static constexpr const char* iconName = "mirava-symbolic";
  static constexpr int hostCheckMilliseconds = 2000;
  static constexpr int hostAnswerMilliseconds = 2000;

  // The connections submenu must outlive the item.
  StatusItem(ConnectionsMenu& connections, Hooks hooks);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Gives the item a fresh menu and shows it when `visible`.
  void build(bool visible);
  // Shows or hides the icon; one turned on before any host was there appears
  // as soon as one is.
  void setVisible(bool visible);
  // Makes the icon if a host has come since the last look.
  void lookForHost();
  // The session bus, once connected; the first one given counts.
  void useBus(const QDBusConnection& bus);

  QMenu* menu() const { return menu_.get(); }
  // Null without a tray host.
  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  bool visible() const { return visible_; }

 private:
  void makeTray();
  void placeTray(bool host);

  ConnectionsMenu& connections_;
  Hooks hooks_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QObject> watch_;
  std::optional<QDBusConnection> bus_;
  bool visible_ = false;
  bool asking_ = false;  // a host question is out
};

// A StatusNotifierWatcher on the session bus reports a registered host, or
// an X11 system tray owns its selection on the program's display. Asks
// nothing of Qt's tray support. trayHostAvailable() waits for the answer
// (up to 2 s); askTrayHost() asks the watcher on `session` (null: no bus),
// asks the X server off the main thread, and gives the answer to `answer` on
// the event loop, unless `context` is gone by then.
bool trayHostAvailable();
void askTrayHost(const QDBusConnection* session, QObject* context, std::function<void(bool)> answer);

// True when text on this palette's window colour would be drawn light.
bool isDarkPanel(const QPalette& palette);

// The item's own picture, `size` pixels square: the "MenuBarIcon" glyph (or
// the program's name when the resource is missing) in a light colour for a
// dark panel, a dark one otherwise, on a tile of the other tone so it stays
// legible on a panel of any colour.
QPixmap menuBarPixmap(int size, bool darkPanel);
// The same with the glyph's shape given (its alpha counts); a null `shape`
// gives the name.
QPixmap menuBarPixmap(int size, bool darkPanel, const QImage& shape);

}  // namespace mirava
