/*
 * Converts remembered, blocked and declined devices to JSON objects and back. Writing cannot fail
 * for lack of a value, since unset optional fields are left out. Reading is all or nothing: a
 * required member that is missing or unreadable, or an optional one that is present but
 * unreadable, gives no record at all. Members with other names are ignored.
 */
#include "model/DeviceRecord.h"

#include "model/JsonRead.h"

namespace mirava {

namespace {

std::optional<std::string> requiredText(const nlohmann::json& object, const char* key) {
  const auto* value = json::member(object, key);
  return value ? json::readString(*value) : std::nullopt;
}

// A text that parseIso8601 refuses counts the same as a missing member.
std::optional<Date> requiredDate(const nlohmann::json& object, const char* key) {
  auto text = requiredText(object, key);
  return text ? parseIso8601(*text) : std::nullopt;
}

// A member that may be missing or null (true), or present and read by `read`
// into `out` (its result), or present and unreadable (false).
template <class T, class Read>
bool optionalMember(const nlohmann::json& object, const char* key, std::optional<T>& out, Read read) {
  const auto* value = json::member(object, key);
  if (!value) return true;
  out = read(*value);
  // An empty result here means the member was present but unreadable, since absence returned
  // above.
  return out.has_value();
}

}  // namespace

// iso8601 drops the fraction of a second, so a record read back can carry a lastSeen slightly
// earlier than the one saved. The distant past survives as "0001-01-01T00:00:00Z".
nlohmann::json DeviceRecord::toJson() const {
  nlohmann::json object{{"id", id},
                        {"name", name},
                        {"credential", credential},
                        {"lastSeen", iso8601(lastSeen)},
                        {"screen", screen.toJson()},
                        {"autoReconnect", autoReconnect}};
  if (model) object["model"] = *model;
  if (display) object["display"] = display->toJson();
  if (system) object["system"] = *system;
  return object;
}

std::optional<DeviceRecord> DeviceRecord::fromJson(const nlohmann::json& object) {
  auto id = requiredText(object, "id");
  auto name = requiredText(object, "name");
  auto credential = requiredText(object, "credential");
  auto lastSeen = requiredDate(object, "lastSeen");
  if (!id || !name || !credential || !lastSeen) return std::nullopt;
  DeviceRecord record;
  record.id = *id;
  record.name = *name;
  record.credential = *credential;
  record.lastSeen = *lastSeen;
  std::optional<ScreenSettings> screen;
  std::optional<bool> autoReconnect;
  // The chain stops at the first unreadable member. Some readers have already written into record
  // by then, which does no harm because the whole record is dropped.
  bool readable = optionalMember(object, "model", record.model, json::readString) &&
                  optionalMember(object, "display", record.display, ReportedDisplay::fromJson) &&
                  optionalMember(object, "screen", screen, ScreenSettings::fromJson) &&
                  optionalMember(object, "autoReconnect", autoReconnect, json::readBool) &&
                  optionalMember(object, "system", record.system, json::readString);
  if (!readable) return std::nullopt;
  // Objects without these two members still load, with default screen settings and reconnecting
  // on. toJson writes both every time, so the defaults become explicit at the next save.
  record.screen = screen.value_or(ScreenSettings{});
  record.autoReconnect = autoReconnect.value_or(true);
  return record;
}

nlohmann::json BlockedDevice::toJson() const { return nlohmann::json{{"id", id}, {"name", name}}; }

std::optional<BlockedDevice> BlockedDevice::fromJson(const nlohmann::json& object) {
  auto id = requiredText(object, "id");
  auto name = requiredText(object, "name");
  if (!id || !name) return std::nullopt;
  // The values go in by position, and both are strings, so swapping them would still compile.
  return BlockedDevice{*id, *name};
}

nlohmann::json DeclinedDevice::toJson() const {
  return nlohmann::json{{"id", id}, {"name", name}, {"lastDeclinedAt", iso8601(lastDeclinedAt)}};
}

std::optional<DeclinedDevice> DeclinedDevice::fromJson(const nlohmann::json& object) {
  auto id = requiredText(object, "id");
  auto name = requiredText(object, "name");
  auto lastDeclinedAt = requiredDate(object, "lastDeclinedAt");
  // The date is required here as well: an entry without a readable lastDeclinedAt is refused, not
  // given a default date.
  if (!id || !name || !lastDeclinedAt) return std::nullopt;
  return DeclinedDevice{*id, *name, *lastDeclinedAt};
}

}  // namespace mirava
