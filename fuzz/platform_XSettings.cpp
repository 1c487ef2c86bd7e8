// XSETTINGS blocks on arbitrary bytes; what parses must encode and parse to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/XSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto settings = mirava::XSettings::parse(bytes)) {
    // Names that repeat keep only their last value, and limits of the encoded form apply.
    bool encodable = true;
    for (const auto& [name, value] : settings->values) encodable = encodable && name.size() <= 0xFFFF;
    if (!encodable) return 0;
    auto again = mirava::XSettings::parse(settings->encode());
    if (!again || !(*again == *settings)) __builtin_trap();
  }
  return 0;
}
