#pragma once
// How the program lays out sway's outputs: which of them show (a parked one
// does not), which is the main one, where a new output is made until it is
// placed, and where an output no iPad uses waits on a sway that cannot
// remove it. Pure functions of sway's last answer; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/wlroots/SwayIpc.h"
#include "screens/systems/CompositorDisplaySystem.h"

namespace mirava {

// Whether `output` shows a picture of its own: active, of some size, and not
// one of `parked` (or parked by an earlier run: 1 x 1).
bool swayOutputShows(const wlroots::SwayOutput& output, const std::set<std::string>& parked);

// The outputs as the display system tells them. The main one is the first
// shown one that is not one of `ours` (sway names none); one of ours only
// where nothing else shows.
CompositorState swayState(const std::vector<wlroots::SwayOutput>& outputs, const std::set<std::string>& ours,
                          const std::set<std::string>& parked);

// Where a new output of `width` x `height` is made: right of every shown
// output, level with the highest, so that it never covers one; empty where
// that lies beyond sway's 32-bit coordinates.
std::optional<OutputPlace> swayNewOutputPlace(const std::vector<wlroots::SwayOutput>& outputs,
                                              const std::set<std::string>& parked, int width, int height);

// Where the 1 x 1 output `name` waits: inside the extent of the shown
// outputs, so that the desktop keeps its size (a full-desktop screenshot
// stays as large as the monitors), on a corner of that extent that no shown
// output covers where there is one (the pointer cannot reach it there), else
// on the extent's bottom-right pixel.
OutputPlace swayParkPlace(const std::vector<wlroots::SwayOutput>& outputs, const std::set<std::string>& parked,
                          const std::string& name);

}  // namespace mirava
