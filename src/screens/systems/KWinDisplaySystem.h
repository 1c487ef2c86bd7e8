#pragma once
// The display system of KDE Plasma's KWin on Wayland: displays from KWin's
// output devices (the main one first in its output order), placement through
// its output management, virtual displays as stream_virtual_output casts at
// the iPad's size and every picture over PipeWire (a stream_output cast for a
// display that is not ours). Made and driven on the main thread; KWin's
// client answers there, and the reads answer from the outputs it last told,
// so that nothing waits on KWin. Until KWin has offered its screen casts and
// output management to this program (it offers them only to an executable an
// installed desktop entry names) it offers no capture and no virtual display.

#include <memory>
#include <string>

#include "screens/DisplaySystem.h"

namespace mirava {

std::shared_ptr<DisplaySystem> makeKWinDisplaySystem();

// The desktop entry KWin looks for: the entry's file name and the interfaces
// it must list for this program.
std::string kwinDesktopEntryName();
std::string kwinWaylandInterfaces();

}  // namespace mirava
