// Arbitrary JSON read as a display rectangle; whatever reads must write a form
// that reads back as the same rectangle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "screens/ScreenRect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto rect = mirava::screenRectFromJson(value);
  if (!rect) return 0;
  auto again = mirava::screenRectFromJson(nlohmann::json::parse(mirava::toJson(*rect)));
  if (!again || !(*again == *rect)) std::abort();
  return 0;
}
