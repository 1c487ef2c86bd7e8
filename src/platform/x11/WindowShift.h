#pragma once
// Moves the user's top-level windows by an offset, for when X forces the
// monitors under them to shift (X has no negative coordinates, so a display
// left of or above everything pushes the others right or down). Each window
// whose middle lies in one of the shifted areas keeps its place on its
// monitor. Under a window manager the move goes through it
// (_NET_MOVERESIZE_WINDOW, as a pager asks, for the frame's corner); without
// one, a plain move. A manager that answers the monitor change with moves of
// its own may undo ours: for two seconds after a shift, the windows it moved
// are looked at again on a queue and a connection of this component's own
// and asked back where they belong. KWin moves windows with their monitors
// itself, so under it nothing is moved.
// Callers hold the connection's lock; the functions take it too.

#include <vector>

#include "platform/x11/MonitorLayout.h"

namespace mirava::x11::WindowShift {

// A window and where it was, in root coordinates: the corner of its frame
// when the window manager moves it, else of the window itself.
struct Placed {
  unsigned long window = 0;
  int x = 0;
  int y = 0;
  bool managed = false;  // moved through the window manager
};

// The user's windows whose middle lies in one of `areas`, read before the
// layout changes (a window manager may react to the change meanwhile).
std::vector<Placed> windowsIn(Connection& c, const std::vector<Rect>& areas);
// Puts each window at its place read before, moved by (dx, dy).
void shift(Connection& c, const std::vector<Placed>& windows, int dx, int dy);

}  // namespace mirava::x11::WindowShift
