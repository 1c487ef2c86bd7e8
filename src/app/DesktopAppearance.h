#pragma once
// Keeps the program light or dark as the desktop is, at start and whenever
// it switches. Desktops announce it in different places, read here in this
// order of precedence: the freedesktop settings portal's
// org.freedesktop.appearance color-scheme (GNOME, KDE, XFCE with a portal),
// the XSETTINGS Net/ThemeName (a theme named "...dark..." is dark; XFCE,
// MATE, GNOME on X), and the toolkit's own palette and theme events. When
// the wanted look differs from the toolkit's palette, a palette of the
// wanted look replaces it; the window and the menu-bar item redraw on the
// palette change. The portal is asked without waiting for its answer.
// Main thread only; the program's composition makes one.

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;
class QVariant;

namespace mirava {

class DesktopAppearance : public QObject {
  Q_OBJECT

 public:
  enum class Scheme { unknown, light, dark };

  DesktopAppearance();
  ~DesktopAppearance() override;

  // Reads every source and listens to them from now on.
  void start();
  // What the sources say now, the portal first.
  Scheme wanted() const;

  // The portal's color-scheme value: 1 prefers dark, 2 prefers light, 0 (or
  // anything else) no preference.
  static Scheme fromPortal(const QVariant& value);
  // A theme whose name holds "dark" (in any case) is dark; another name is
  // light; no name says nothing.
  static Scheme fromThemeName(const std::optional<std::string>& name);
  // The palettes put in place of the toolkit's.
  static QPalette darkPalette();
  static QPalette lightPalette();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void askPortal();
  void watchXSettings();
  void readXSettings();
  void apply();

  struct X;
  std::unique_ptr<X> x_;
  Scheme portal_ = Scheme::unknown;
  Scheme xsettings_ = Scheme::unknown;
  QPalette toolkit_;   // the toolkit's own palette, as it last gave it
  bool replaced_ = false;
  bool applying_ = false;
};

}  // namespace mirava
