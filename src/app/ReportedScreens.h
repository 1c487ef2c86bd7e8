#pragma once
// The screens the usage report lists: every RandR monitor that a real output
// shows, in the server's order, with the pixel size of the output's current
// mode and the scale the program draws at there. Our own virtual displays are
// left out: monitors named with the virtual-display prefix, and monitors whose
// every output is one this program drives (marked MIRAVA_VIRTUAL_OUTPUT and
// without a monitor's EDID). Monitors of no output or of a switched-off CRTC
// are skipped. Called on the main thread (the report reads it there).

#include <functional>
#include <string>
#include <vector>

#include "model/MacReportProtocol.h"

namespace mirava {

namespace x11 {
class Connection;
}

// `scale`: the scale for a monitor's name (the program's own screen list).
std::vector<MacReportProtocol::Screen> reportedScreens(x11::Connection& connection,
                                                       const std::function<double(const std::string&)>& scale);

// The running program's list: the shared X connection, scales from Qt's screens.
std::vector<MacReportProtocol::Screen> desktopScreens();

}  // namespace mirava
