// Feeds arbitrary bytes to the iPad description parser and the reply check;
// a parsed device must re-encode to a description that parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/MacReportProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava::MacReportProtocol;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto device = parseDevice(bytes)) {
    auto again = parseDevice(toJSON(*device).dump());
    if (!again || !(*again == *device)) __builtin_trap();
    (void)device->identity();
  }
  (void)accepted(bytes, "6B29FC40-CA47-1067-B31D-00DD010662DA");
  return 0;
}
