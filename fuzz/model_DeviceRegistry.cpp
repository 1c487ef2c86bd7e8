// Arbitrary bytes as the stored registry snapshot. Whatever reads must build a
// registry whose saved form reads back as the same snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/DeviceRegistry.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = DeviceRegistry::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot) return 0;
  DeviceRegistry registry(*snapshot, {}, [] { return std::optional<std::string>(); });
  auto current = registry.snapshot();
  if (current.records.size() > snapshot->records.size() || current.version != 1) std::abort();
  auto encoded = DeviceRegistry::encode(current);
  if (!encoded) return 0;
  auto reread = DeviceRegistry::decode(*encoded);
  if (!reread || !(*reread == current)) std::abort();
  // Every listing holds what the snapshot holds.
  if (registry.all().size() != current.records.size() || registry.blockedDevices().size() != current.blocked.size())
    std::abort();
  return 0;
}
