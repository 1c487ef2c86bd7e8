// The netlink dump reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/NetworkPathMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirava::RouteTables tables;
  if (mirava::readNetlink(std::string_view(reinterpret_cast<const char*>(data), size), tables)) (void)tables.path();
  return 0;
}
