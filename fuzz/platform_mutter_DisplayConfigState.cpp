// GetCurrentState replies from arbitrary bytes: any serialised GVariant of the
// reply's type, brought to normal form, then parsed. What parses must keep the
// parser's own guarantees.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/mutter/DisplayConfigState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = mirava::mutter::parseCurrentState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  int primaries = 0;
  for (const auto& logical : state->logicalMonitors) {
    primaries += logical.primary;
    for (const auto& connector : logical.connectors)
      if (!state->monitor(connector)) __builtin_trap();
  }
  if (primaries > 1) __builtin_trap();
  for (const auto& monitor : state->monitors)
    for (const auto& mode : monitor.modes)
      if (mode.width <= 0 || mode.height <= 0 || !(mode.preferredScale > 0)) __builtin_trap();
  // What configOf builds must name modes the state has.
  for (const auto& config : mirava::mutter::configOf(*state))
    for (const auto& assigned : config.monitors)
      if (!state->monitor(assigned.connector)) __builtin_trap();
  return 0;
}
