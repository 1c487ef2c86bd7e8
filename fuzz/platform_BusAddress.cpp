// Bus addresses on arbitrary bytes: what parses names only endpoints with a
// name (and a port in range for tcp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/BusAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto address = mirava::BusAddress::parse(bytes)) {
    for (const auto& endpoint : address->endpoints) {
      if (endpoint.name.empty()) __builtin_trap();
      if (endpoint.port < 0 || endpoint.port > 65535) __builtin_trap();
    }
  }
  return 0;
}
