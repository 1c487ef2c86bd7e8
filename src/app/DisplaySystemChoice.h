#pragma once
// Which display system the program drives, from the session it was started
// in: a Wayland session of KDE Plasma (XDG_CURRENT_DESKTOP names KDE, known
// without asking the compositor) gets KWin's, which offers capture once KWin
// offers its screen casts to this program; another Wayland session
// (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland) gets GNOME's mutter, which offers capture and virtual displays once its services
// answer on the session bus (another compositor's session never gets them:
// the window then shows why nothing can be captured); any other session gets
// the X server's. A session of a wlroots compositor (SWAYSOCK set, or
// XDG_CURRENT_DESKTOP naming sway, labwc, Wayfire, river, Hyprland or
// wlroots) gets the wlroots one: extended displays where sway's IPC answers,
// mirrors through wlr-screencopy elsewhere. Called once on the main thread at start.

#include <functional>
#include <memory>
#include <string>

namespace mirava {

class DisplaySystem;

// `variable` reads the environment (getenv by default); empty: unset.
bool isWaylandSession(const std::function<std::string(const char*)>& variable);
bool isPlasmaSession(const std::function<std::string(const char*)>& variable);
bool isSwaySession(const std::function<std::string(const char*)>& variable);
bool isWlrootsSession(const std::function<std::string(const char*)>& variable);
std::shared_ptr<DisplaySystem> chooseDisplaySystem(const std::function<std::string(const char*)>& variable);
// The same over this process's environment.
std::shared_ptr<DisplaySystem> chooseDisplaySystem();
// Where Qt is not told which platform to use, Wayland in a Wayland session
// without an X display, so that the window comes up without XWayland.
void preferWaylandPlatform();

}  // namespace mirava
