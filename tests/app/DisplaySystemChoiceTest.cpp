// Which desktop the session is, from its environment alone: a Plasma Wayland
// session is told by XDG_CURRENT_DESKTOP's list naming KDE, whatever else the
// list holds, and only a whole name counts.

#include "app/DisplaySystemChoice.h"

#include <gtest/gtest.h>

#include <map>

namespace mirava {
namespace {

TEST(DisplaySystemChoice, APlasmaSessionIsOneWhoseDesktopListNamesKDE) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool wayland;
    bool plasma;
  };
  const Case cases[] = {
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, true, true},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:KDE"}}, true, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE:Plasma"}}, true, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, true, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "XKDE"}}, true, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "kde"}}, true, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, false},
      // Plasma's X11 session keeps the X server's display system.
      {{{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, false, true},
  };
  for (const auto& c : cases) {
    auto variable = [&](const char* name) {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? std::string{} : it->second;
    };
    const std::string desktop = variable("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(isWaylandSession(variable), c.wayland) << desktop;
    EXPECT_EQ(isPlasmaSession(variable), c.plasma) << desktop;
  }
}

// A wlroots session: sway's by its IPC socket or its desktop name, the
// others by theirs; names are compared whole, either case.
TEST(DisplaySystemChoice, AWlrootsSessionIsToldBySwaysSocketOrTheDesktopsName) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool sway;
    bool wlroots;
  };
  const Case cases[] = {
      {{{"SWAYSOCK", "/run/user/1000/sway-ipc.1000.42.sock"}}, true, true},
      {{{"XDG_CURRENT_DESKTOP", "sway"}}, true, true},
      {{{"XDG_CURRENT_DESKTOP", "labwc:wlroots"}}, false, true},
      {{{"XDG_CURRENT_DESKTOP", "Hyprland"}}, false, true},
      {{{"XDG_CURRENT_DESKTOP", "Wayfire"}}, false, true},
      {{{"XDG_CURRENT_DESKTOP", "river"}}, false, true},
      {{{"XDG_CURRENT_DESKTOP", "swayfx-like"}}, false, false},
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    auto variable = [&](const char* name) {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? std::string{} : it->second;
    };
    const std::string desktop = variable("XDG_CURRENT_DESKTOP") + variable("SWAYSOCK");
    EXPECT_EQ(isSwaySession(variable), c.sway) << desktop;
    EXPECT_EQ(isWlrootsSession(variable), c.wlroots) << desktop;
  }
}

}  // namespace
}  // namespace mirava
