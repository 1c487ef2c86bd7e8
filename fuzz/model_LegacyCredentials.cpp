// Arbitrary JSON as the oldest stored form under "trustedNativeDevices", with
// a recent list taken from its member "recent" when that is an array of
// [id, name] pairs. Loading must keep at most three valid, credentialed ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/DeviceRegistry.h"
#include "platform/BoundedJson.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the program reads it: nesting past the limit is refused at the parse.
  auto parsed = mirava::parseBoundedJson(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const auto& stored = *parsed;
  std::vector<DeviceRegistry::Recent> recent;
  if (stored.is_object() && stored.contains("recent") && stored["recent"].is_array()) {
    for (const auto& pair : stored["recent"]) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        recent.push_back({pair[0].get<std::string>(), pair[1].get<std::string>(), currentDate()});
    }
  }
  MemoryDefaults defaults;
  defaults.set(DeviceRegistry::legacyCredentialsKey, stored);
  auto registry = DeviceRegistry::standard(defaults, recent);
  auto all = registry->all();
  if (all.size() > DeviceRegistry::maxRecords) std::abort();
  for (const auto& record : all) {
    if (!DeviceRegistry::canonicalDeviceID(record.id) || *DeviceRegistry::canonicalDeviceID(record.id) != record.id ||
        record.credential.empty())
      std::abort();
  }
  return 0;
}
