// sway's outputs as a reply may give them (any 32-bit place and size), laid
// out: the main one shows, a new output never covers a shown one and fits
// sway's coordinates, and a parked one waits inside the shown outputs' extent,
// off them where a corner of it within sway's coordinates is free.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/wlroots/SwayIpc.h"
#include "screens/systems/SwayLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava;
  if (size < 1) return 0;
  auto outputs = wlroots::parseOutputs(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!outputs) return 0;
  std::set<std::string> ours, parked;
  for (std::size_t i = 0; i < outputs->size() && i < 8; ++i) {
    if (data[0] & (1u << i)) ours.insert((*outputs)[i].name);
    if (i % 2 && (data[0] & (1u << i))) parked.insert((*outputs)[i].name);
  }
  const CompositorState state = swayState(*outputs, ours, parked);
  for (const auto& output : state.outputs)
    if (output.primary && !output.area) __builtin_trap();
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& output : *outputs) {
    if (!swayOutputShows(output, parked)) continue;
    left = std::min<std::int64_t>(left, output.x);
    top = std::min<std::int64_t>(top, output.y);
    right = std::max<std::int64_t>(right, std::int64_t{output.x} + output.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{output.y} + output.height);
  }
  if (auto place = swayNewOutputPlace(*outputs, parked, 1366, 1024)) {
    if (std::int64_t{place->x} + 1366 > INT32_MAX || std::int64_t{place->y} + 1024 > INT32_MAX) __builtin_trap();
    for (const auto& output : *outputs) {
      if (!swayOutputShows(output, parked)) continue;
      const bool apart = place->x >= std::int64_t{output.x} + output.width || place->x + 1366 <= output.x ||
                         place->y >= std::int64_t{output.y} + output.height || place->y + 1024 <= output.y;
      if (!apart) __builtin_trap();
    }
  }
  const OutputPlace park = swayParkPlace(*outputs, parked, "HEADLESS-9");
  if (left <= right && (park.x < left || park.x >= right || park.y < top || park.y >= bottom)) __builtin_trap();
  // On a shown output only where every corner of the extent within sway's
  // coordinates is covered.
  auto covered = [&](std::int64_t x, std::int64_t y) {
    for (const auto& output : *outputs)
      if (swayOutputShows(output, parked) && x >= output.x && y >= output.y &&
          x < std::int64_t{output.x} + output.width && y < std::int64_t{output.y} + output.height)
        return true;
    return false;
  };
  if (left <= right && covered(park.x, park.y)) {
    const std::int64_t lastX = std::min<std::int64_t>(right - 1, INT32_MAX);
    const std::int64_t lastY = std::min<std::int64_t>(bottom - 1, INT32_MAX);
    const std::pair<std::int64_t, std::int64_t> corners[] = {{lastX, lastY}, {left, lastY}, {lastX, top}, {left, top}};
    for (auto [x, y] : corners)
      if (!covered(x, y)) __builtin_trap();
  }
  return 0;
}
