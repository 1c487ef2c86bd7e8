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

// The wing follows what the session offers, whatever the desktop's name says;
// the name counts only where the compositor or the session bus did not answer.
TEST(DisplaySystemChoice, TheWingIsWhatTheSessionOffersTheDesktopsNameOnlyAHint) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    SessionOffer offer;
    DisplayWing wing;
  };
  const std::map<std::string, std::string> bare = {{"WAYLAND_DISPLAY", "wayland-0"}};
  const Case cases[] = {
      {"sway", bare, {true, true, "/run/user/1000/sway-ipc.1000.9.sock", false, false}, DisplayWing::sway},
      {"cage: no desktop name", bare, {true, true, "", false, false}, DisplayWing::wlroots},
      {"labwc named GNOME", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {true, true, "", false, false}, DisplayWing::wlroots},
      {"weston", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "Weston"}}, {true, false, "", false, false},
       DisplayWing::wlroots},
      {"weston named GNOME", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {true, false, "", false, false}, DisplayWing::wlroots},
      {"GNOME", bare, {true, false, "", true, false}, DisplayWing::mutter},
      {"Plasma", bare, {true, false, "", false, true}, DisplayWing::kwin},
      {"no answer, named KDE", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, {},
       DisplayWing::kwin},
      {"no answer, named GNOME", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, {},
       DisplayWing::mutter},
      {"no answer, sway's socket", bare, {false, false, "/run/user/1000/sway-ipc.1000.9.sock", false, false},
       DisplayWing::sway},
      {"no answer, no name", bare, {}, DisplayWing::wlroots},
      {"an X session", {{"XDG_SESSION_TYPE", "x11"}}, {true, true, "", true, true}, DisplayWing::x11},
      // A session bus that does not answer tells nothing of mutter or KWin.
      {"silent bus, named GNOME", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {true, false, "", false, false, true}, DisplayWing::mutter},
      {"silent bus, named KDE", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
       {true, false, "", false, false, true}, DisplayWing::kwin},
      {"silent bus, wlr-screencopy", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
       {true, true, "", false, false, true}, DisplayWing::wlroots},
      {"silent bus, no name", bare, {true, false, "", false, false, true}, DisplayWing::wlroots},
  };
  for (const auto& c : cases) {
    auto variable = [&](const char* name) {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? std::string{} : it->second;
    };
    EXPECT_EQ(chooseWing(variable, c.offer), c.wing) << c.what;
  }
}

}  // namespace
}  // namespace mirava
