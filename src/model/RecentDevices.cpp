/*
 * Each change to the device list is a read, edit and rewrite of one JSON text in user defaults:
 * the text is decoded, sorted and cut, edited in memory, then encoded and stored whole. The lock
 * spans that full cycle, so two threads touching different devices cannot overwrite each other's
 * entry. decode() and encode() take no lock and keep no state.
 */
#include "model/RecentDevices.h"

#include <algorithm>
#include <mutex>

#include "model/JsonList.h"
#include "model/JsonRead.h"
#include "platform/BoundedJson.h"

namespace mirava {

nlohmann::ordered_json KnownDevice::toJson() const {
  // ordered_json keeps the members in the order written here; the plain json type would sort them
  // by name.
  return nlohmann::ordered_json{{"id", id}, {"name", name}, {"lastSeen", referenceSeconds(lastSeen)}, {"usb", usb}};
}

std::optional<KnownDevice> KnownDevice::fromJson(const nlohmann::json& object) {
  const auto* id = json::member(object, "id");
  const auto* name = json::member(object, "name");
  const auto* lastSeen = json::member(object, "lastSeen");
  const auto* usb = json::member(object, "usb");
  if (!id || !name || !lastSeen || !usb) return std::nullopt;
  auto idText = json::readString(*id);
  auto nameText = json::readString(*name);
  auto seconds = json::readDouble(*lastSeen);
  // The conversion to a date can fail by itself, so a number that was read correctly may still
  // reject the entry.
  auto date = seconds ? dateFromReferenceSeconds(*seconds) : std::nullopt;
  auto usbFlag = json::readBool(*usb);
  if (!idText || !nameText || !date || !usbFlag) return std::nullopt;
  return KnownDevice{*idText, *nameText, *date, *usbFlag};
}

namespace RecentDevices {

namespace {

// A function-local static is built on first use, even when two threads arrive together, so the
// lock exists before any caller needs it.
std::mutex& listLock() {
  static std::mutex lock;
  return lock;
}

// Newest first, equal times in stored order, at most `capacity`.
void sortAndCap(std::vector<KnownDevice>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const KnownDevice& a, const KnownDevice& b) { return a.lastSeen > b.lastSeen; });
  if (list.size() > capacity) list.resize(capacity);
}

// Called with the lock held.
std::vector<KnownDevice> readStored(const UserDefaults& defaults) {
  auto data = defaults.string(defaultsKey);
  if (!data) return {};
  auto list = decode(*data);
  if (!list) return {};
  sortAndCap(*list);
  return *list;
}

// Called with the lock held; a list that cannot be encoded leaves the stored data.
void store(UserDefaults& defaults, const std::vector<KnownDevice>& list) {
  if (auto data = encode(list)) defaults.set(defaultsKey, *data);
}

}  // namespace

std::vector<KnownDevice> all(UserDefaults& defaults) {
  std::lock_guard lock(listLock());
  return readStored(defaults);
}

void touch(const std::string& id, const std::string& name, bool usb, UserDefaults& defaults) {
  std::lock_guard lock(listLock());
  auto list = readStored(defaults);
  // Erasing before inserting keeps one entry per id. With eight stored, a known id goes from seven
  // back to eight and nothing falls off; a new id makes nine and the last is cut.
  std::erase_if(list, [&](const KnownDevice& entry) { return entry.id == id; });
  list.insert(list.begin(), KnownDevice{id, name, currentDate(), usb});
  if (list.size() > capacity) list.resize(capacity);
  store(defaults, list);
}

void remove(const std::string& id, UserDefaults& defaults) {
  std::lock_guard lock(listLock());
  auto list = readStored(defaults);
  std::erase_if(list, [&](const KnownDevice& entry) { return entry.id == id; });
  store(defaults, list);
}

std::optional<std::vector<KnownDevice>> decode(std::string_view data) {
  auto parsed = parseBoundedJson(data);
  if (!parsed) return std::nullopt;
  return json::readList<KnownDevice>(*parsed);
}

std::optional<std::string> encode(const std::vector<KnownDevice>& list) {
  auto array = json::writeList<nlohmann::ordered_json>(list);
  try {
    // dump() throws on invalid UTF-8; catching it here keeps the exception from leaving touch() or
    // remove().
    return array.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace RecentDevices

}  // namespace mirava
