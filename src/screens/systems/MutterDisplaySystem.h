#pragma once
// The display system of GNOME's mutter on Wayland: displays and placement
// through org.gnome.Mutter.DisplayConfig, virtual displays as RecordVirtual
// screen casts at the iPad's size, and every picture over PipeWire (a
// RecordMonitor cast for a display that is not ours). Made and driven on the
// main thread; mutter answers there, and the reads answer from the state its
// last MonitorsChanged gave, so that nothing waits on mutter. Until mutter's
// services have answered (or when they are absent: another compositor) it
// offers no capture and no virtual display.

#include <memory>

#include "screens/DisplaySystem.h"

namespace mirava {

std::shared_ptr<DisplaySystem> makeMutterDisplaySystem();

// mutter paces a virtual monitor's cast by the refresh it made the monitor
// at, skips a picture painted sooner than one refresh after the last, and the
// frame it schedules instead at times never comes; so its virtual monitors'
// casts are read unpaced once the monitor is made (PipeWireSource).
inline constexpr bool kMutterPacesVirtualCasts = true;

}  // namespace mirava
