/*
 * Lists the physical screens with pixel size and scale. desktopScreens() is the entry: outside X11
 * it filters the display system's own list, and on X11 it hands the shared connection and a lookup
 * in Qt's screens to reportedScreens(), which walks the RandR monitors. The sizes there come from
 * the mode each output shows, found by currentMode().
 */
#include "app/ReportedScreens.h"

#include <QGuiApplication>
#include <QScreen>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/x11/VirtualOutput.h"
#include "platform/x11/X11Connection.h"
#include "screens/DisplaySystem.h"
#include "screens/VirtualDisplay.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace mirava {

namespace {

std::string atomName(Display* d, Atom atom) {
  char* name = XGetAtomName(d, atom);
  std::string text = name ? name : "";
  if (name) XFree(name);
  return text;
}

// The pixel size of the mode the output's CRTC shows, turned with the CRTC.
std::optional<std::pair<int, int>> currentMode(Display* d, XRRScreenResources* resources, RROutput output) {
  XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
  if (!info) return std::nullopt;
  // Only the CRTC's id is needed, so the info is freed at once and the early returns below leak
  // nothing.
  RRCrtc crtc = info->crtc;
  XRRFreeOutputInfo(info);
  if (crtc == None) return std::nullopt;
  XRRCrtcInfo* shown = XRRGetCrtcInfo(d, resources, crtc);
  if (!shown) return std::nullopt;
  const RRMode mode = shown->mode;
  // The mode's size is given unrotated: a 1920 × 1080 mode turned by 90 or 270 degrees is reported
  // as 1080 × 1920, while 180 degrees changes nothing.
  const bool turned = (shown->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  XRRFreeCrtcInfo(shown);
  // The CRTC names its mode by id only; the size is in the resources' mode list. An id not found
  // there gives no size.
  for (int i = 0; mode != None && i < resources->nmode; ++i) {
    const XRRModeInfo& m = resources->modes[i];
    if (m.id != mode) continue;
    int width = static_cast<int>(m.width), height = static_cast<int>(m.height);
    if (turned) std::swap(width, height);
    return std::make_pair(width, height);
  }
  return std::nullopt;
}

}  // namespace

std::vector<MacReportProtocol::Screen> reportedScreens(x11::Connection& c,
                                                       const std::function<double(const std::string&)>& scale) {
  // Held to the end, so that the monitors and the resources are read without another user of the
  // lock in between.
  std::lock_guard<std::recursive_mutex> guard(c.lock());
  std::vector<MacReportProtocol::Screen> screens;
  if (!c.probe() || !c.hasRandr15()) return screens;
  Display* d = c.display();
  // The "Current" call returns what the server already knows, without polling the hardware for
  // changes.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, c.root());
  if (!resources) return screens;
  const std::string prefix = kVirtualDisplayNamePrefix;
  int count = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(d, c.root(), True, &count);
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& monitor = monitors[i];
    const std::string name = atomName(d, monitor.name);
    if (name.compare(0, prefix.size(), prefix) == 0) continue;
    std::optional<std::pair<int, int>> size;
    // The first real output with a running mode gives the size, so a monitor made of several
    // outputs is listed once.
    for (int k = 0; k < monitor.noutput && !size; ++k) {
      const RROutput output = monitor.outputs[k];
      if (x11::VirtualOutput::isVirtual(c, output)) continue;
      size = currentMode(d, resources, output);
    }
    if (!size) continue;
    screens.push_back({size->first, size->second, scale(name)});
  }
  if (monitors) XRRFreeMonitors(monitors);
  XRRFreeScreenResources(resources);
  return screens;
}

std::vector<MacReportProtocol::Screen> desktopScreens() {
  if (displaySystem().name() != "x11") {
    // A compositor lists its monitors with their modes and scales itself.
    std::vector<MacReportProtocol::Screen> screens;
    for (const auto& display : displaySystem().displays()) {
      if (!display.ours && display.pixelWidth > 0 && display.pixelHeight > 0)
        screens.push_back({display.pixelWidth, display.pixelHeight, display.scale});
    }
    return screens;
  }
  auto connection = x11::Connection::shared();
  if (!connection) return {};
  // Qt's screen names are matched with the RandR monitor names; a monitor Qt does not list under
  // that name gets 1.0.
  return reportedScreens(*connection, [](const std::string& name) {
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->name().toStdString() == name) return screen->devicePixelRatio();
    return 1.0;
  });
}

}  // namespace mirava
