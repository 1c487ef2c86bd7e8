// Arbitrary stored JSON read as each of the registry's records; whatever reads
// must write a form that reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "model/DeviceRecord.h"
#include "platform/BoundedJson.h"

using namespace mirava;

namespace {

// Stored dates keep whole seconds only.
Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

template <class Record>
void roundTrip(const nlohmann::json& stored) {
  auto record = Record::fromJson(stored);
  if (!record) return;
  auto again = Record::fromJson(nlohmann::json::parse(record->toJson().dump()));
  if (!again || again->toJson() != record->toJson()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the program reads it: nesting past the limit is refused at the parse.
  auto parsed = mirava::parseBoundedJson(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  const auto& stored = *parsed;
  roundTrip<DeviceRecord>(stored);
  roundTrip<BlockedDevice>(stored);
  roundTrip<DeclinedDevice>(stored);
  if (auto record = DeviceRecord::fromJson(stored)) {
    auto reread = DeviceRecord::fromJson(record->toJson());
    if (!reread || reread->lastSeen != wholeSeconds(record->lastSeen) || reread->screen != record->screen) std::abort();
  }
  if (stored.is_string()) {
    if (auto date = parseIso8601(stored.get<std::string>())) {
      if (parseIso8601(iso8601(*date)) != date) std::abort();
    }
  }
  return 0;
}
