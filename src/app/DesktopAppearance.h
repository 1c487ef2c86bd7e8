#pragma once
// Keeps the program light or dark as the desktop is, at start and whenever
// it switches. Desktops announce it in different places, read here in this
// order of precedence: the desktop's own settings file where its toolkit
// cannot tell this program, followed through the file (KDE Plasma's
// kdeglobals, LXQt's lxqt.conf), the freedesktop settings portal's
// org.freedesktop.appearance color-scheme (GNOME, KDE, XFCE with a portal),
// the XSETTINGS Net/ThemeName (a theme named "...dark..." is dark; XFCE,
// MATE, GNOME on X), and the toolkit's own palette and theme events. When
// the wanted look differs from the toolkit's palette (read afresh at every
// change, since the toolkit may follow a desktop's switches only in part),
// a palette of the wanted look replaces it; the window, its pop-ups and the
// menu-bar item redraw on the palette change. The portal is asked without
// waiting for its answer, once the session bus is handed over (useBus), and
// the settings file is read on a queue of its own. Main thread only; the
// program's composition makes one.

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QDBusConnection;
class QFileSystemWatcher;
class QSocketNotifier;
class QVariant;

namespace mirava {

class SerialQueue;

class DesktopAppearance : public QObject {
  Q_OBJECT

 public:
  enum class Scheme { unknown, light, dark };

  DesktopAppearance();
  ~DesktopAppearance() override;

  // Reads every source and listens to them from now on; the portal once
  // useBus() gives the session bus.
  void start();
  void useBus(const QDBusConnection& bus);
  // What the sources say now, the portal first.
  Scheme wanted() const;

  // The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (or
  // anything else) no preference.
  static Scheme fromPortal(const QVariant& value);
  // A theme whose name holds "dark" (in any case) is dark; another name is
  // light; no name says nothing.
  static Scheme fromThemeName(const std::optional<std::string>& name);
  // The desktop's own settings file and the colour in it that tells dark
  // from light: KDE's kdeglobals (its colour scheme's window background),
  // LXQt's lxqt.conf (its palette's window colour). Nothing on another desktop.
  struct DesktopFile {
    std::string path;
    std::string group;
    std::string key;
    std::string standard;  // the colour the desktop's own programs take where the file names none
    bool operator==(const DesktopFile&) const = default;
  };
  // `currentDesktop` as XDG_CURRENT_DESKTOP gives it (names split by ':');
  // `configHome`, the user's configuration folder.
  static std::optional<DesktopFile> desktopFile(const std::string& currentDesktop, const std::string& configHome);
  // What the file's colour says (its standard one where it names none, as
  // where there is no file yet); nothing when the file is unreadable.
  static Scheme fromDesktopFile(const DesktopFile& file, std::string_view text);
  // A colour as these files write it, "#rrggbb" or "r,g,b": dark below half lightness.
  static Scheme fromColour(const std::string& colour);
  // The palettes put in place of the toolkit's.
  static QPalette darkPalette();
  static QPalette lightPalette();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void listenToPortal();
  void askPortal();
  void watchDesktopFile();
  void readDesktopFile();
  void watchXSettings();
  void readXSettings();
  void apply();
  static QPalette toolkitPalette();

  struct X;
  std::unique_ptr<X> x_;
  std::optional<DesktopFile> desktopFile_;
  QFileSystemWatcher* fileWatcher_ = nullptr;
  bool reading_ = false, readAgain_ = false;
  Scheme desktop_ = Scheme::unknown;
  Scheme portal_ = Scheme::unknown;
  Scheme xsettings_ = Scheme::unknown;
  bool replaced_ = false;         // one of our palettes stands in for the toolkit's
  bool toolkitChanged_ = false;   // the toolkit changed its palette or theme since the last apply()
  bool applying_ = false;
  std::string traced_;  // the last appearance line written
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<SerialQueue> reader_;  // last: its work posts back to this object
};

}  // namespace mirava
