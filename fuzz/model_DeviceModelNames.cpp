// Arbitrary model texts, as a device may report one the table does not know:
// the English form is made without fault, and a name without the table's
// Chinese words comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/DeviceModelNames.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string english = englishModelName(text);
  const bool tableWords = text.find("英寸") != std::string::npos || text.find("代") != std::string::npos;
  const bool plainSpaces = text.find("  ") == std::string::npos && (text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (!tableWords && plainSpaces && english != text) std::abort();
  (void)deviceMarketingName(text);
  return 0;
}
