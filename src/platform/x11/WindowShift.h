#pragma once
// Moves the user's top-level windows by an offset, for when X forces the
// monitors under them to shift (X has no negative coordinates, so a display
// left of or above everything pushes the others right or down). Each window
// whose middle lies in one of the shifted areas keeps its place on its
// monitor. Under a window manager the move goes through it
// (_NET_MOVERESIZE_WINDOW, as a pager asks); without one, a plain move.
// Callers hold the connection's lock; the function takes it too.

#include <vector>

#include "platform/x11/MonitorLayout.h"

namespace mirava::x11::WindowShift {

void shift(Connection& c, const std::vector<Rect>& areas, int dx, int dy);

}  // namespace mirava::x11::WindowShift
