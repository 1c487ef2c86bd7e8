#pragma once
// Spare outputs (the dummy driver's extra heads, the intel driver's VIRTUAL
// outputs) given a mode of a virtual display's size on a free CRTC: Xorg keeps
// the pointer inside CRTCs, so only a display driven so can be entered with the
// mouse. Callers hold the connection's lock; the functions take it too.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/MonitorLayout.h"
#include "platform/x11/X11Connection.h"

namespace mirava::x11 {

// A 60 Hz mode with reduced blanking: pixels, and the pixel clock in Hz.
struct ModeTiming {
  int width = 0;
  int height = 0;
  unsigned long dotClock = 0;
  int hSyncStart = 0, hSyncEnd = 0, hTotal = 0;
  int vSyncStart = 0, vSyncEnd = 0, vTotal = 0;
  bool operator==(const ModeTiming&) const = default;
};

namespace VirtualOutput {

ModeTiming timing(int width, int height);
// A spare output and a free CRTC it can use, holding a new mode `modeName` of
// width x height; the CRTC is not set yet. Empty when there is no such output
// or the server refuses the mode (nothing is left behind then).
std::optional<Backing> prepare(Connection& c, const std::string& modeName, int width, int height);
// Turns off any CRTC still showing the backing's mode, then takes the mode off
// its outputs and destroys it.
void release(Connection& c, const Backing& backing);
// An output this program drives (or drove) for a virtual display and that has
// no real monitor attached since.
bool isVirtual(Connection& c, unsigned long output);
// Releases every mode whose name starts with `prefix`, except those `keep`
// answers true for (given the mode's name and id).
void releaseModes(Connection& c, const std::string& prefix,
                  const std::function<bool(const std::string& name, unsigned long mode)>& keep);

}  // namespace VirtualOutput

}  // namespace mirava::x11
