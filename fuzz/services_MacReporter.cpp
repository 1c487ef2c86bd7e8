// The report sender's stored queue on arbitrary bytes; what decodes must
// encode and decode to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/MacReporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto queue = mirava::MacReporter::decodeSnapshots(bytes)) {
    bool encodable = true;
    for (const auto& snapshot : *queue)
      for (const auto& device : snapshot.devices) encodable = encodable && device.isValid();
    if (!encodable) return 0;  // only valid devices are ever stored
    auto again = mirava::MacReporter::decodeSnapshots(mirava::MacReporter::encodeSnapshots(*queue));
    if (!again || !(*again == *queue)) __builtin_trap();
  }
  return 0;
}
