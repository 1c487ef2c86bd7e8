#pragma once
// What the displays page shows, worked out from the state: the list rows with
// their statuses, the remembered count against the device limit, the selection
// fallback, and the canvas's tiles and mirrors. Pure functions; texts follow
// the current language. The widgets of the page draw from these.

#include <optional>
#include <string>
#include <vector>

#include "window/ArrangementItem.h"
#include "window/ConnectionViewValues.h"

namespace mirava::DisplaysPageModel {

using State = ConnectionViewValues::State;
using Row = ConnectionViewValues::ScreenListRow;

// The rows of the list: the iPads (connected, reconnecting, then remembered
// ones not already listed), shown first, and the Mac with its external displays.
struct Rows {
  std::vector<Row> ipads;
  std::vector<Row> displays;

  bool contains(const std::string& id) const;
};
Rows rows(const State& state);

// The status line of a connected iPad's row.
Row deviceRow(const ConnectionViewValues::Device& device);

// The larger of the connected iPads and the remembered ones that are not blocked.
int rememberedCount(const State& state);
// How many iPads may be remembered.
int deviceLimit();

// The selection kept when it names a row; otherwise the first connected iPad
// with an id, else "mac".
std::string resolvedSelection(const std::optional<std::string>& selected, const Rows& rows, const State& state);

// The canvas tiles, in stacking order: the Mac, external displays, live
// extended iPads, then the kept displays of reconnecting iPads.
std::vector<ArrangementItem> arrangementItems(const State& state, const std::optional<std::string>& selected);
// True when the two states differ only in where displays sit (their origins):
// nothing on the page but the canvas's tiles shows that.
bool differOnlyInPlaces(const State& before, const State& now);

// The iPads whose live screen mirrors the Mac.
std::vector<ArrangementMirror> arrangementMirrors(const State& state);

}  // namespace mirava::DisplaysPageModel
