/*
 * Turns sway's list of outputs, with the names that are ours or parked, into a display state and
 * into places for new and parked outputs. swayOutputShows decides which outputs count; extentOf
 * builds the rectangle around those, and both placing functions start from it. Edges are summed in
 * 64 bits, since a position plus a size can pass the 32-bit range, and are narrowed only in the
 * result.
 */
#include "screens/systems/SwayLayout.h"

#include <algorithm>
#include <limits>

namespace mirava {

namespace {

using wlroots::SwayOutput;

constexpr std::int64_t kMaxCoordinate = std::numeric_limits<std::int32_t>::max();

// The right and bottom edges are outside: an output at 0 that is 1920 wide covers x from 0 to
// 1919.
bool covers(const SwayOutput& output, std::int64_t x, std::int64_t y) {
  return x >= output.x && y >= output.y && x < std::int64_t{output.x} + output.width &&
         y < std::int64_t{output.y} + output.height;
}

// The extent of the shown outputs: left, top, right, bottom (exclusive); empty when none shows.
struct Extent {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

std::optional<Extent> extentOf(const std::vector<SwayOutput>& outputs, const std::set<std::string>& parked) {
  std::optional<Extent> extent;
  for (const auto& output : outputs) {
    if (!swayOutputShows(output, parked)) continue;
    const Extent one{output.x, output.y, std::int64_t{output.x} + output.width,
                     std::int64_t{output.y} + output.height};
    if (!extent) {
      // The first shown output starts the extent. Starting from zeros would stretch it to the
      // origin: a lone output at x 1920 would get a left edge of 0.
      extent = one;
      continue;
    }
    extent->left = std::min(extent->left, one.left);
    extent->top = std::min(extent->top, one.top);
    extent->right = std::max(extent->right, one.right);
    extent->bottom = std::max(extent->bottom, one.bottom);
  }
  return extent;
}

}  // namespace

// The name is tested besides the size because an output just asked to park still has its old size
// in the last reading.
bool swayOutputShows(const SwayOutput& output, const std::set<std::string>& parked) {
  return output.active && output.width > 1 && output.height > 1 && !parked.count(output.name);
}

CompositorState swayState(const std::vector<SwayOutput>& outputs, const std::set<std::string>& ours,
                          const std::set<std::string>& parked) {
  CompositorState state;
  for (const auto& output : outputs) {
    CompositorOutput described;
    described.connector = output.name;
    described.name = output.name;
    // A real monitor shows its model; a headless output has none worth showing.
    if (!output.model.empty() && output.model != "headless") described.name = output.model;
    // An output that does not show stays in the list without an area.
    if (swayOutputShows(output, parked)) described.area = ScreenRect{output.x, output.y, output.width, output.height};
    described.pixelWidth = output.pixelWidth;
    described.pixelHeight = output.pixelHeight;
    described.scale = output.scale;
    state.outputs.push_back(std::move(described));
  }
  CompositorOutput* main = nullptr;
  for (auto& output : state.outputs) {
    if (!output.area) continue;
    if (!ours.count(output.connector)) {
      main = &output;
      break;
    }
    // One of ours is remembered only as a fallback while the search goes on: with ours first and a
    // monitor second, the monitor becomes the main one.
    if (!main) main = &output;
  }
  if (main) main->primary = true;
  return state;
}

std::optional<OutputPlace> swayNewOutputPlace(const std::vector<SwayOutput>& outputs,
                                              const std::set<std::string>& parked, int width, int height) {
  const auto extent = extentOf(outputs, parked);
  const std::int64_t x = extent ? extent->right : 0;
  const std::int64_t y = extent ? extent->top : 0;
  // The far edge must fit too, not just the corner: from x 2147483000, a width of 1000 ends at
  // 2147484000, past 2147483647, and no place is given.
  if (width < 0 || height < 0 || x + width > kMaxCoordinate || y + height > kMaxCoordinate) return std::nullopt;
  return OutputPlace{"", static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

OutputPlace swayParkPlace(const std::vector<SwayOutput>& outputs, const std::set<std::string>& parked,
                          const std::string& name) {
  const auto extent = extentOf(outputs, parked);
  if (!extent) return OutputPlace{name, 0, 0};
  // sway's coordinates are 32-bit: an extent past them ends at their edge,
  // and its corners are chosen there (a corner beyond is no place at all).
  const std::int64_t right = std::min(extent->right - 1, kMaxCoordinate);
  const std::int64_t bottom = std::min(extent->bottom - 1, kMaxCoordinate);
  const std::pair<std::int64_t, std::int64_t> corners[] = {
      {right, bottom}, {extent->left, bottom}, {right, extent->top}, {extent->left, extent->top}};
  // Stays the answer when all corners are covered, as with a single monitor. With 1920 x 1080 at
  // 0,0 and 1280 x 1024 at 1920,0 the extent is 3200 x 1080, and its corner 3199,1079 lies below
  // the second monitor, so it is free and taken at once.
  auto place = corners[0];
  for (const auto& corner : corners) {
    const bool covered = std::any_of(outputs.begin(), outputs.end(), [&](const SwayOutput& output) {
      return swayOutputShows(output, parked) && covers(output, corner.first, corner.second);
    });
    if (!covered) {
      place = corner;
      break;
    }
  }
  // Left and top are an output's own, so every corner is within 32 bits.
  return OutputPlace{name, static_cast<std::int32_t>(place.first), static_cast<std::int32_t>(place.second)};
}

}  // namespace mirava
