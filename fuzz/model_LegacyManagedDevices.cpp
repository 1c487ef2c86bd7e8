// Arbitrary bytes as the older stored form under "managedNativeDevices.v1".
// Loading must never keep more than three records, and a migration that
// happened must leave a readable current form and no older keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/DeviceRegistry.h"

using namespace mirava;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto old = DeviceRegistry::LegacyManagedDevices::decode(text);
  MemoryDefaults defaults;
  defaults.set(DeviceRegistry::legacyManagedKey, text);
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json::object());
  auto registry = DeviceRegistry::standard(defaults, {});
  if (registry->all().size() > DeviceRegistry::maxRecords) std::abort();
  for (const auto& record : registry->all()) {
    if (!DeviceRegistry::isValidDeviceID(record.id) || record.credential.empty()) std::abort();
  }
  const bool migrated = !defaults.value(DeviceRegistry::legacyManagedKey);
  if (migrated != old.has_value()) std::abort();
  if (migrated) {
    // Stored dates keep whole seconds, so compare stored forms.
    auto stored = defaults.string(DeviceRegistry::defaultsKey);
    if (!stored || !DeviceRegistry::decode(*stored) || stored != DeviceRegistry::encode(registry->snapshot()))
      std::abort();
  }
  return 0;
}
