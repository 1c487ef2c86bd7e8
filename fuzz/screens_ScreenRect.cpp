// Arbitrary JSON read as a display rectangle; whatever reads must write a form
// that reads back as the same rectangle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "screens/ScreenRect.h"
#include "platform/BoundedJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the program reads it: nesting past the limit is refused at the parse.
  auto parsed = mirava::parseBoundedJson(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const auto& value = *parsed;
  auto rect = mirava::screenRectFromJson(value);
  if (!rect) return 0;
  auto again = mirava::screenRectFromJson(nlohmann::json::parse(mirava::toJson(*rect)));
  if (!again || !(*again == *rect)) std::abort();
  return 0;
}
