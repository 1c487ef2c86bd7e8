#include "app/DisplaySystemChoice.h"

#include <cstdlib>

#include "screens/DisplaySystem.h"
#include "screens/systems/KWinDisplaySystem.h"
#include "screens/systems/MutterDisplaySystem.h"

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

std::shared_ptr<DisplaySystem> chooseDisplaySystem(const std::function<std::string(const char*)>& variable) {
  if (isWaylandSession(variable) && isPlasmaSession(variable)) return makeKWinDisplaySystem();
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
