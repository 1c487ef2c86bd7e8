#pragma once
// The display system of the wlroots compositors. On sway (its IPC socket
// answers): displays from sway's outputs (the main one is the first that is
// not ours), placement through `output NAME pos X Y`, virtual displays as
// headless outputs made at the iPad's size and place (one pixel a point,
// upright, whatever the user's `output *` lines say), released once their
// workspaces went to the main output, with `output NAME unplug` (sway 1.8
// and later) or parked at 1 x 1 inside the layout and reused (sway 1.7,
// which cannot remove one), their names kept in the runtime folder so that a
// later run finds what an earlier one left.
// Every picture comes through wlr-screencopy. On another compositor that
// offers wlr-screencopy (labwc, Wayfire, river, Hyprland) its outputs are
// captured and mirrored, and virtual displays are unavailable; without the
// screencopy manager nothing is captured. Made and driven on the main thread;
// sway's and the compositor's answers come there, and the reads answer from
// what they last told, so that nothing waits on the compositor.

#include <memory>
#include <string>

#include "screens/DisplaySystem.h"

namespace mirava {

// `swaySocket`: sway's IPC socket; empty for a compositor without it.
std::shared_ptr<DisplaySystem> makeSwayDisplaySystem(const std::string& swaySocket);
// sway's socket: `swaysock` (SWAYSOCK) where set, else the first of this
// user's in `runtimeDir`; empty when there is none.
std::string findSwaySocket(const std::string& swaysock, const std::string& runtimeDir);

}  // namespace mirava
