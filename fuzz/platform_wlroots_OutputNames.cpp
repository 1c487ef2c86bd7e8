// The file of kept output names as anything may have left it: what it gives
// is only HEADLESS-<n> names, never more than the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/wlroots/OutputNames.h"
#include "platform/wlroots/SwayIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava::wlroots;
  auto names = parseOutputNames(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!names) return 0;
  if (names->size() > kMaxKeptNames) __builtin_trap();
  for (const auto& name : *names)
    if (!headlessNumber(name)) __builtin_trap();
  if (parseOutputNames(outputNamesText(*names)) != names) __builtin_trap();
  return 0;
}
