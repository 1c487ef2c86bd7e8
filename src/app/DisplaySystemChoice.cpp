#include "app/DisplaySystemChoice.h"

#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "screens/DisplaySystem.h"
#include "screens/systems/KWinDisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"
#include "screens/systems/SwayDisplaySystem.h"

namespace mirava {

namespace {

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool isWaylandSession(const std::function<std::string(const char*)>& variable) {
  return !variable("WAYLAND_DISPLAY").empty() || variable("XDG_SESSION_TYPE") == "wayland";
}

bool isPlasmaSession(const std::function<std::string(const char*)>& variable) {
  // A colon-separated list of desktop names; Plasma's is "KDE".
  const std::string desktops = ":" + variable("XDG_CURRENT_DESKTOP") + ":";
  return desktops.find(":KDE:") != std::string::npos;
}

namespace {

// Whether the colon-separated desktop list names one of `names` (compared
// without case: these compositors write their names either way).
bool desktopNames(const std::function<std::string(const char*)>& variable, std::initializer_list<const char*> names) {
  std::string list = variable("XDG_CURRENT_DESKTOP");
  for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  list = ":" + list + ":";
  for (const char* name : names)
    if (list.find(":" + std::string(name) + ":") != std::string::npos) return true;
  return false;
}

}  // namespace

bool isSwaySession(const std::function<std::string(const char*)>& variable) {
  return !variable("SWAYSOCK").empty() || desktopNames(variable, {"sway"});
}

bool isWlrootsSession(const std::function<std::string(const char*)>& variable) {
  return isSwaySession(variable) || desktopNames(variable, {"wlroots", "labwc", "wayfire", "river", "hyprland"});
}

std::shared_ptr<DisplaySystem> chooseDisplaySystem(const std::function<std::string(const char*)>& variable) {
  if (isWaylandSession(variable) && isPlasmaSession(variable)) return makeKWinDisplaySystem();
  // sway's IPC is asked by the system itself, never here: the main thread does not wait on it.
  if (isWaylandSession(variable) && isWlrootsSession(variable))
    return makeSwayDisplaySystem(
        isSwaySession(variable) ? findSwaySocket(variable("SWAYSOCK"), variable("XDG_RUNTIME_DIR")) : std::string{});
  if (isWaylandSession(variable)) return makeMutterDisplaySystem();
  return makeX11DisplaySystem();
}

std::shared_ptr<DisplaySystem> chooseDisplaySystem() { return chooseDisplaySystem(fromEnvironment); }

void preferWaylandPlatform() {
  if (!fromEnvironment("QT_QPA_PLATFORM").empty() || !isWaylandSession(fromEnvironment)) return;
  // XWayland, where it runs, stays the fallback.
  ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
}

}  // namespace mirava
