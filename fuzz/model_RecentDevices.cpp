// Arbitrary bytes as the stored recent-devices list. Whatever reads must write
// a list that reads back with the same entries; every list handed out is
// newest first and holds at most eight entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/RecentDevices.h"

using namespace mirava;

namespace {

void checkOrdered(const std::vector<KnownDevice>& list) {
  if (list.size() > RecentDevices::capacity) std::abort();
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].lastSeen < list[i].lastSeen) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto list = RecentDevices::decode(text)) {
    auto encoded = RecentDevices::encode(*list);
    auto reread = encoded ? RecentDevices::decode(*encoded) : std::nullopt;
    if (!reread || reread->size() != list->size()) std::abort();
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*reread)[i].id != (*list)[i].id || (*reread)[i].name != (*list)[i].name || (*reread)[i].usb != (*list)[i].usb)
        std::abort();
    }
  }
  MemoryDefaults defaults;
  defaults.set(RecentDevices::defaultsKey, text);
  checkOrdered(RecentDevices::all(defaults));
  RecentDevices::remove("A", defaults);
  checkOrdered(RecentDevices::all(defaults));
  return 0;
}
