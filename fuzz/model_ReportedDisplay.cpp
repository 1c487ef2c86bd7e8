// Arbitrary `device` message payloads: a display read from one must lie within
// the limits, in landscape form, and survive its stored form unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "model/ReportedDisplay.h"
#include "platform/BoundedJson.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the program reads it: nesting past the limit is refused at the parse.
  auto parsed = mirava::parseBoundedJson(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const auto& deviceInfo = *parsed;
  auto display = ReportedDisplay::parse(deviceInfo);
  if (!display) return 0;
  const auto [lower, upper] = ReportedDisplay::limits;
  if (display->height < lower || display->width > upper || display->height > display->width) std::abort();
  if (!std::isfinite(display->scale) || display->scale < 1 || display->scale > 4) std::abort();
  if (display->pointWidth() < 80 || display->pointWidth() > upper) std::abort();
  if (ReportedDisplay::fromJson(display->toJson()) != display) std::abort();
  return 0;
}
