#pragma once
// Which display system the program drives, from what the session offers: a
// session that is not Wayland's gets the X server's; in a Wayland session the
// compositor's own offer decides: wlr-screencopy with sway's IPC socket gets
// the wlroots one with extended displays, wlr-screencopy alone (cage, labwc,
// river, Wayfire, ...) the wlroots one that mirrors, mutter's screen casts on
// the session bus GNOME's, KWin's name there KDE Plasma's. XDG_CURRENT_DESKTOP
// is only a hint, for a compositor that did not answer at start; a
// compositor that offers none of these (weston) gets the wlroots one, which
// tells the window that nothing can be captured there. A session bus that
// does not answer leaves the desktop's name to decide between GNOME's and
// KDE's. Called once on the main thread at start, before the window exists:
// the compositor and the session bus are each asked once, within a second.

#include <functional>
#include <memory>
#include <string>

class QDBusConnection;

namespace mirava {

class BusLink;
class DisplaySystem;

// What a Wayland session offers, as found at start.
struct SessionOffer {
  // The compositor of WAYLAND_DISPLAY answered.
  bool answered = false;
  bool screencopy = false;
  // sway's IPC socket, where there is one.
  std::string swaySocket;
  // mutter's screen casts, KWin's name on the session bus.
  bool mutter = false;
  bool kwin = false;
  // The session bus is there but did not answer: nothing is known of its names.
  bool busSilent = false;
  bool operator==(const SessionOffer&) const = default;
};

enum class DisplayWing { x11, mutter, kwin, sway, wlroots };

// `variable` reads the environment (getenv by default); empty: unset.
bool isWaylandSession(const std::function<std::string(const char*)>& variable);
bool isPlasmaSession(const std::function<std::string(const char*)>& variable);
bool isSwaySession(const std::function<std::string(const char*)>& variable);
bool isWlrootsSession(const std::function<std::string(const char*)>& variable);
// The wing for a session of that environment and offer. Pure.
DisplayWing chooseWing(const std::function<std::string(const char*)>& variable, const SessionOffer& offer);
// Asks this process's compositor (and looks for sway's socket as `variable`
// says where) and, on `bus` (null: no session bus answered), whether
// mutter's screen casts or KWin own their names; each answer within a second.
SessionOffer probeSession(const std::function<std::string(const char*)>& variable, const QDBusConnection* bus);
// `sessionBus` (null: none) is waited for up to a second.
std::shared_ptr<DisplaySystem> chooseDisplaySystem(const std::function<std::string(const char*)>& variable,
                                                   BusLink* sessionBus);
// The same over this process's environment.
std::shared_ptr<DisplaySystem> chooseDisplaySystem(BusLink* sessionBus);
// Where Qt is not told which platform to use, Wayland in a Wayland session
// without an X display, so that the window comes up without XWayland.
void preferWaylandPlatform();

}  // namespace mirava
