/*
 * Keeps three tables of devices in memory, remembered, blocked and declined, and answers from them
 * whether a connecting device is admitted, refused or needs approval. standard() fills the tables
 * from the stored JSON or from one of two older layouts, which the helpers at the top turn into
 * the same snapshot form. admission() judges a connection, and remember() turns an approved device
 * into a record with the credential that later connections present. Methods that touch the tables
 * hold the lock while they do, and those that change one finish with save(), which encodes the
 * three tables as one text.
 */
#include "model/DeviceRegistry.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "model/JsonList.h"
#include "model/JsonRead.h"
#include "platform/BoundedJson.h"
#include "platform/Random.h"

namespace mirava {

namespace {

// Counted in raw bytes; each becomes two hexadecimal characters, so the text form is 64 characters
// long.
constexpr std::size_t credentialBytes = 32;
// Stands in for a missing name, both in migrate() for a device absent from the recent list and in
// block() when neither caller nor record supplies one.
constexpr const char* fallbackName = "iPad";

// Texts in the order of their Unicode scalar values, which byte order of UTF-8 gives.
bool textBefore(std::string_view a, std::string_view b) { return a < b; }

// The id breaks ties between equal dates, so the order is the same on each run and the cut to the
// record limit during migration is repeatable.
bool latestFirst(const DeviceRecord& a, const DeviceRecord& b) {
  if (a.lastSeen != b.lastSeen) return a.lastSeen > b.lastSeen;
  return textBefore(a.id, b.id);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Runs over the longer text whatever the content, so the time does not tell
// where two credentials first differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t longer = std::max(a.size(), b.size());
  // Starting from the length difference makes texts of unequal length differ for good. Without it
  // "ab" and "ab" plus a zero byte would compare equal, since positions past the end read as 0;
  // here 2 ^ 3 gives 1, and OR can never clear that bit.
  std::size_t accumulator = a.size() ^ b.size();
  for (std::size_t i = 0; i < longer; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    // Differences are gathered instead of returned early; an early return would make the duration
    // depend on the first differing position.
    accumulator |= x ^ y;
  }
  return accumulator == 0;
}

// Exactly 64 characters of 0-9 and a-f, the form the registry issues.
bool isWellFormedCredential(std::string_view credential) {
  return credential.size() == 2 * credentialBytes &&
         std::all_of(credential.begin(), credential.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Builds an id-keyed table from a list. emplace() does nothing for a key already there, so a
// stored list that repeats an id loads without error.
template <class Value, class Key>
std::map<std::string, Value> tableOf(const std::vector<Value>& list, Key key) {
  std::map<std::string, Value> table;
  for (const auto& value : list) table.emplace(key(value), value);  // keeps the first of an id
  return table;
}

// The inverse of tableOf(): values come out in ascending id order, which snapshotLocked() relies
// on for the stored form and the listing methods re-sort.
template <class Value>
std::vector<Value> valuesOf(const std::map<std::string, Value>& table) {
  std::vector<Value> list;
  list.reserve(table.size());
  for (const auto& [id, value] : table) list.push_back(value);
  return list;
}

// Nothing comes back both for a value that is not a number and for seconds that do not convert to
// a date; the caller treats the two alike.
std::optional<Date> readReferenceDate(const nlohmann::json& value) {
  auto seconds = json::readDouble(value);
  return seconds ? dateFromReferenceSeconds(*seconds) : std::nullopt;
}

// Five members are required and the two dates are optional. One unreadable member rejects the
// record, and with it the entire older form, because LegacyManagedDevices::decode() gives up on
// the first bad record.
std::optional<DeviceRegistry::LegacyManagedDevices::Record> readLegacyRecord(const nlohmann::json& object) {
  const auto* name = json::member(object, "name");
  const auto* model = json::member(object, "model");
  const auto* system = json::member(object, "system");
  const auto* autoReconnect = json::member(object, "autoReconnect");
  const auto* isPaired = json::member(object, "isPaired");
  if (!name || !model || !system || !autoReconnect || !isPaired) return std::nullopt;
  auto nameText = json::readString(*name);
  auto modelText = json::readString(*model);
  auto systemText = json::readString(*system);
  auto autoValue = json::readBool(*autoReconnect);
  auto pairedValue = json::readBool(*isPaired);
  if (!nameText || !modelText || !systemText || !autoValue || !pairedValue) return std::nullopt;
  // Positional initialisation: the order must follow the fields of Record. The two empty braces
  // are the dates, which the loop below fills in.
  DeviceRegistry::LegacyManagedDevices::Record record{*nameText, *modelText, *systemText, {}, {}, *autoValue,
                                                      *pairedValue};
  for (auto [key, field] : {std::pair{"lastConnectedAt", &record.lastConnectedAt},
                            std::pair{"lastDeclinedAt", &record.lastDeclinedAt}}) {
    if (const auto* value = json::member(object, key)) {
      *field = readReferenceDate(*value);
      // A date that is present but unreadable is a failure, unlike an absent one, which simply
      // leaves the field empty.
      if (!*field) return std::nullopt;
    }
  }
  return record;
}

// Keeps the first record of every id, then at most `count` of them.
void keepDistinct(std::vector<DeviceRecord>& records, std::size_t count) {
  std::set<std::string> seen;
  // insert() reports false for an id seen before, so the later duplicate is erased. The caller
  // must sort first, as position decides which duplicate survives.
  std::erase_if(records, [&](const DeviceRecord& record) { return !seen.insert(record.id).second; });
  // Cutting comes after removing duplicates; the other way round, a repeated id could use up a
  // place that belongs to another device.
  if (records.size() > count) records.resize(count);
}

// Sets only what both older forms can supply. The rest keeps the defaults of DeviceRecord: default
// screen settings, automatic reconnect on, and no model, display or system.
DeviceRecord migratedRecord(std::string id, std::string name, std::string credential, Date lastSeen) {
  DeviceRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.credential = std::move(credential);
  record.lastSeen = lastSeen;
  return record;
}

// The older form: every valid id under its canonical text; paired devices with
// a credential become records (three most recently connected), every decline
// is kept.
DeviceRegistry::Snapshot migrateManaged(const DeviceRegistry::LegacyManagedDevices& old) {
  DeviceRegistry::Snapshot snapshot;
  std::vector<DeclinedDevice> declined;
  for (const auto& [key, entry] : old.records) {
    auto id = DeviceRegistry::canonicalDeviceID(key);
    if (!id) continue;
    // Taken before the pairing check below, so a declined device that was never paired still keeps
    // its entry.
    if (entry.lastDeclinedAt) declined.push_back(DeclinedDevice{*id, entry.name, *entry.lastDeclinedAt});
    // Looked up by the key as stored, not by the canonical id, because the credentials table of
    // this form uses the same stored spelling.
    auto credential = old.credentials.find(key);
    if (!entry.isPaired || credential == old.credentials.end() || credential->second.empty()) continue;
    // A device with no connection date gets distantPast, which sorts it behind the dated ones, so
    // it is the first to fall to the limit.
    DeviceRecord record = migratedRecord(*id, entry.name, credential->second, entry.lastConnectedAt.value_or(distantPast));
    if (!entry.model.empty()) record.model = entry.model;
    if (!entry.system.empty()) record.system = entry.system;
    record.autoReconnect = entry.autoReconnect;
    snapshot.records.push_back(std::move(record));
  }
  // Two spellings of one id, differing only in letter case, become the same canonical id here. If
  // their dates are equal too, the stable sort leaves them in table order, which settles which one
  // keepDistinct() retains.
  std::stable_sort(snapshot.records.begin(), snapshot.records.end(), latestFirst);
  keepDistinct(snapshot.records, DeviceRegistry::maxRecords);
  if (!declined.empty()) snapshot.declined = std::move(declined);
  return snapshot;
}

// The dictionary of the oldest form; empty when missing or when it is not a
// dictionary of texts.
std::optional<std::map<std::string, std::string>> readCredentials(const nlohmann::json& value) {
  // A value of the wrong shape gives nothing, not an empty table, so that readStored() can tell
  // unreadable data from a valid dictionary without entries.
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> table;
  for (const auto& [id, credential] : value.items()) {
    if (!credential.is_string()) return std::nullopt;
    table.emplace(id, credential.get<std::string>());
  }
  return table;
}

// A stored form that is present but cannot be read is kept aside before the
// first write over it; the loader then goes on as if it were absent.
template <class Read>
auto readStored(UserDefaults& defaults, const char* key, const char* label, Read read) -> decltype(read(nlohmann::json())) {
  auto value = defaults.value(key);
  // An absent key returns before the keep-aside step, which is meant only for data that exists and
  // fails to read.
  if (!value) return {};
  auto result = read(*value);
  if (!result) defaults.keepBeforeOverwrite(key, label);
  return result;
}

// Data kept under a defaults key is the stored JSON text.
template <class Decode>
auto storedText(Decode decode) {
  return [decode](const nlohmann::json& value) -> decltype(decode(std::string_view())) {
    // A defaults value that is not text counts as unreadable, so readStored() keeps it aside just
    // like text that fails to decode.
    if (!value.is_string()) return {};
    return decode(value.get_ref<const std::string&>());
  };
}

}  // namespace

// All or nothing: a single bad record or credential discards the whole form, and standard() then
// falls back to the oldest one.
std::optional<DeviceRegistry::LegacyManagedDevices> DeviceRegistry::LegacyManagedDevices::decode(std::string_view data) {
  auto parsedValue = parseBoundedJson(data);
  if (!parsedValue) return std::nullopt;
  const nlohmann::json& parsed = *parsedValue;
  const auto* records = json::member(parsed, "records");
  const auto* credentials = json::member(parsed, "credentials");
  if (!records || !credentials || !records->is_object() || !credentials->is_object()) return std::nullopt;
  LegacyManagedDevices result;
  for (const auto& [id, object] : records->items()) {
    auto record = readLegacyRecord(object);
    if (!record) return std::nullopt;
    result.records.emplace(id, std::move(*record));
  }
  for (const auto& [id, credential] : credentials->items()) {
    auto text = json::readString(credential);
    if (!text) return std::nullopt;
    result.credentials.emplace(id, std::move(*text));
  }
  return result;
}

// Only persist is empty here. The default generator still applies, so remember() issues real
// credentials while save() hands nothing on.
DeviceRegistry::DeviceRegistry() : DeviceRegistry(Snapshot{}) {}

// The snapshot's version is not kept; snapshotLocked() writes 1 whatever was loaded. More records
// than the limit are accepted as they are, and the registry then counts as full until enough of
// them are removed.
DeviceRegistry::DeviceRegistry(Snapshot snapshot, Persist persist, MakeCredential makeCredential, int limit)
    : records_(tableOf(snapshot.records, [](const DeviceRecord& r) { return r.id; })),
      blocked_(tableOf(snapshot.blocked, [](const BlockedDevice& b) { return b.id; })),
      declined_(tableOf(snapshot.declined.value_or(std::vector<DeclinedDevice>{}),
                        [](const DeclinedDevice& d) { return d.id; })),
      persist_(std::move(persist)),
      makeCredential_(std::move(makeCredential)),
      limit_(limit) {}

std::shared_ptr<DeviceRegistry> DeviceRegistry::standard(UserDefaults& defaults, const std::vector<Recent>& recent) {
  // Captures defaults by reference, and the registry holds this function for its whole life.
  Persist persist = [&defaults](const std::string& data) { defaults.set(defaultsKey, data); };
  if (auto snapshot = readStored(defaults, defaultsKey, "registry", storedText(decode)))
    return std::make_shared<DeviceRegistry>(std::move(*snapshot), persist);
  // Read before the newer of the two older forms, even though that one wins, because both keys are
  // removed after its migration; an unreadable value here is thereby set aside first.
  auto oldest = readStored(defaults, legacyCredentialsKey, "trusted-devices", readCredentials);
  if (auto old = readStored(defaults, legacyManagedKey, "managed-devices", storedText(LegacyManagedDevices::decode))) {
    auto registry = std::make_shared<DeviceRegistry>(migrateManaged(*old), persist);
    {
      // save() requires the lock to be held, so it is taken even though no other thread can know
      // this registry yet.
      std::lock_guard lock(registry->lock_);
      registry->save();
    }
    // Removal follows the save. If the program ends between the two, the next start tries the
    // current key first and does not need the older ones.
    defaults.remove(legacyManagedKey);
    defaults.remove(legacyCredentialsKey);
    return registry;
  }
  auto credentials = oldest.value_or(std::map<std::string, std::string>{});
  auto registry = std::make_shared<DeviceRegistry>(migrate(credentials, recent), persist);
  // With no credentials to carry over, nothing is written and no key is removed, so a first start
  // leaves the defaults untouched until something changes.
  if (!credentials.empty()) {
    {
      std::lock_guard lock(registry->lock_);
      registry->save();
    }
    defaults.remove(legacyCredentialsKey);
  }
  return registry;
}

// The version and the lists of records and blocked devices are required; "declined" may be absent,
// but if present and unreadable it fails the whole snapshot.
std::optional<DeviceRegistry::Snapshot> DeviceRegistry::decode(std::string_view data) {
  auto parsedValue = parseBoundedJson(data);
  if (!parsedValue) return std::nullopt;
  const nlohmann::json& parsed = *parsedValue;
  const auto* version = json::member(parsed, "version");
  const auto* records = json::member(parsed, "records");
  const auto* blocked = json::member(parsed, "blocked");
  if (!version || !records || !blocked) return std::nullopt;
  auto versionValue = json::readInt<std::int64_t>(*version);
  auto recordList = json::readList<DeviceRecord>(*records);
  auto blockedList = json::readList<BlockedDevice>(*blocked);
  if (!versionValue || !recordList || !blockedList) return std::nullopt;
  Snapshot snapshot{*versionValue, std::move(*recordList), std::move(*blockedList), std::nullopt};
  if (const auto* declined = json::member(parsed, "declined")) {
    snapshot.declined = json::readList<DeclinedDevice>(*declined);
    if (!snapshot.declined) return std::nullopt;
  }
  return snapshot;
}

std::optional<std::string> DeviceRegistry::encode(const Snapshot& snapshot) {
  // nlohmann::json keeps object members sorted by key, which is the stored order.
  nlohmann::json document = nlohmann::json::object();
  document["blocked"] = json::writeList(snapshot.blocked);
  // The member is left out, not written as null or as an empty list, when the snapshot has no
  // declined list.
  if (snapshot.declined) document["declined"] = json::writeList(*snapshot.declined);
  document["records"] = json::writeList(snapshot.records);
  document["version"] = snapshot.version;
  try {
    // dump() throws on text that is not valid UTF-8, for instance a device name; the exception is
    // turned into an empty result for save() to check.
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> DeviceRegistry::randomCredential() { return secureRandomHex(credentialBytes); }

DeviceRegistry::Snapshot DeviceRegistry::migrate(const std::map<std::string, std::string>& credentials,
                                                 const std::vector<Recent>& recent) {
  // Rank of an id: its first position in the recent list.
  std::map<std::string, std::pair<std::size_t, const Recent*>> ranks;
  for (std::size_t i = 0; i < recent.size(); ++i) {
    std::string id = canonicalDeviceID(recent[i].id).value_or(recent[i].id);
    // emplace() keeps the first position of a repeated id, which in a list ordered newest first is
    // its latest entry.
    ranks.emplace(std::move(id), std::pair{i, &recent[i]});
  }
  // The pointers refer into the two arguments of migrate(), so candidates are valid only during
  // this call.
  struct Candidate {
    std::size_t rank;
    std::string id;
    const std::string* credential;
    const Recent* recent;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, credential] : credentials) {
    auto id = canonicalDeviceID(key);
    if (credential.empty() || !id) continue;
    auto ranked = ranks.find(*id);
    bool listed = ranked != ranks.end();
    // Unlisted ids share the rank recent.size(), one past the last listed position. With a recent
    // list of A, B and credentials for B and C, B gets rank 1 and C rank 2, so B comes first and C
    // follows with the fallback name and distantPast.
    candidates.push_back({listed ? ranked->second.first : recent.size(), *id, &credential,
                          listed ? ranked->second.second : nullptr});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return textBefore(a.id, b.id);
  });
  Snapshot snapshot;
  for (const auto& candidate : candidates) {
    snapshot.records.push_back(migratedRecord(candidate.id, candidate.recent ? candidate.recent->name : fallbackName,
                                              *candidate.credential,
                                              candidate.recent ? candidate.recent->lastSeen : distantPast));
  }
  // The records are already in rank order, so this retains the best-ranked devices, and the first
  // entry of an id stored in two spellings.
  keepDistinct(snapshot.records, maxRecords);
  return snapshot;
}

bool DeviceRegistry::isValidDeviceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12. Only this shape is
    // checked, not the version or variant digits of the UUID.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !isHexDigit(id[i])) return false;
  }
  return true;
}

std::optional<std::string> DeviceRegistry::canonicalDeviceID(std::string_view id) {
  if (!isValidDeviceID(id)) return std::nullopt;
  std::string text(id);
  // The cast to unsigned char is required: toupper() is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Checks run from the strictest down: unusable id, blocked, then the rules for automatic or manual
// connections. The call changes nothing; the caller acts on needsApproval and later calls
// remember().
Admission DeviceRegistry::admission(const std::optional<std::string>& deviceID,
                                    const std::optional<std::string>& credential, bool automaticReconnect) const {
  if (!deviceID || !isValidDeviceID(*deviceID)) {
    return Admission::reject(automaticReconnect ? RejectionCode::manualConnectionRequired
                                                : RejectionCode::identityUnavailable);
  }
  std::lock_guard lock(lock_);
  // Comes before the record lookup, so a blocked id is refused even if a loaded snapshot also
  // holds a record for it.
  if (blocked_.contains(*deviceID)) return Admission::reject(RejectionCode::blocked);
  auto found = records_.find(*deviceID);
  const DeviceRecord* record = found == records_.end() ? nullptr : &found->second;
  // An empty credential never matches, even one stored empty by an outside edit.
  const bool presented = credential && !credential->empty();
  const bool matches = presented && record && constantTimeEqual(*credential, record->credential);
  // An automatic attempt never leads to an approval request. An unknown device, a wrong or missing
  // credential and a switched-off autoReconnect all give the same code.
  if (automaticReconnect) {
    if (record && matches && record->autoReconnect) return Admission::admit();
    return Admission::reject(RejectionCode::manualConnectionRequired);
  }
  // From here on the attempt is manual. A wrong credential for a remembered device is refused, as
  // is a malformed one from an unknown device. A well-formed credential from an unknown device
  // passes on, so a forgotten iPad that still holds its old one can ask for approval again.
  if (presented && !matches && (record || !isWellFormedCredential(*credential))) {
    return Admission::reject(RejectionCode::credentialRevoked);
  }
  // A matching credential with autoReconnect off still needs approval, as does a remembered device
  // that presents no credential.
  if (record) return matches && record->autoReconnect ? Admission::admit() : Admission::needsApproval();
  // The limit concerns only devices without a record; remembered ones have returned above.
  return isFullLocked() ? Admission::reject(RejectionCode::full) : Admission::needsApproval();
}

std::optional<RejectionCode> DeviceRegistry::gate(const std::optional<std::string>& deviceID) const {
  // No verdict on an unusable id: nothing here does not mean that remember() will succeed, since
  // it refuses such ids itself.
  if (!deviceID || !isValidDeviceID(*deviceID)) return std::nullopt;
  std::lock_guard lock(lock_);
  if (blocked_.contains(*deviceID)) return RejectionCode::blocked;
  // A remembered device passes even when the registry is full, because remember() only updates its
  // record and needs no new place.
  if (!records_.contains(*deviceID) && isFullLocked()) return RejectionCode::full;
  return std::nullopt;
}

std::optional<DeviceRecord> DeviceRegistry::remember(const std::string& id, const std::string& name,
                                                     const std::optional<std::string>& model,
                                                     const std::optional<ReportedDisplay>& display,
                                                     const std::optional<std::string>& system, Date now) {
  if (!isValidDeviceID(id)) return std::nullopt;
  std::lock_guard lock(lock_);
  // An existing record is updated without the limit or block checks. Its credential, screen
  // settings and autoReconnect stay as they are, and an absent model, display or system leaves the
  // stored value alone.
  if (auto found = records_.find(id); found != records_.end()) {
    DeviceRecord& record = found->second;
    record.name = name;
    if (model) record.model = model;
    if (display) record.display = display;
    if (system) record.system = system;
    record.lastSeen = now;
    save();
    return record;
  }
  // The limit is checked again under the same lock as the insertion, since another device may have
  // taken the last place after gate() answered.
  if (isFullLocked() || blocked_.contains(id)) return std::nullopt;
  auto credential = makeCredential_ ? makeCredential_() : std::nullopt;
  // Without a credential no record is made, so the table and the stored text stay unchanged.
  if (!credential) return std::nullopt;
  DeviceRecord record;
  record.id = id;
  record.name = name;
  record.model = model;
  record.credential = std::move(*credential);
  record.lastSeen = now;
  record.display = display;
  record.system = system;
  records_.emplace(id, record);
  save();
  return record;
}

void DeviceRegistry::touch(const std::string& id, const std::optional<std::string>& name,
                           const std::optional<ReportedDisplay>& display, Date now) {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  if (found == records_.end()) return;
  // An empty name counts as no name, so it cannot wipe out the stored one.
  if (name && !name->empty()) found->second.name = *name;
  if (display) found->second.display = display;
  found->second.lastSeen = now;
  save();
}

void DeviceRegistry::recordDecline(const std::string& id, const std::string& name, Date now) {
  if (!isValidDeviceID(id)) return;
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  // A remembered device is listed under its stored name, not the one just reported. There is one
  // entry per id, so a repeated decline replaces the date.
  declined_.insert_or_assign(id, DeclinedDevice{id, found != records_.end() ? found->second.name : name, now});
  save();
}

// Returns a copy; changing it does not affect the registry.
std::optional<DeviceRecord> DeviceRegistry::record(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> DeviceRegistry::credential(const std::string& id) const {
  // Locking is left to record(). Taking the lock here as well would deadlock, because the mutex is
  // not recursive.
  auto found = record(id);
  if (!found) return std::nullopt;
  return std::move(found->credential);
}

std::optional<std::string> DeviceRegistry::renewCredential(const std::string& id) {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  if (found == records_.end()) return std::nullopt;
  auto credential = makeCredential_ ? makeCredential_() : std::nullopt;
  if (!credential) return std::nullopt;
  // The old credential stops matching at once. A device that still presents it gets
  // credentialRevoked on a manual attempt and manualConnectionRequired on an automatic one.
  found->second.credential = *credential;
  save();
  return credential;
}

ScreenSettings DeviceRegistry::screenSettings(const std::string& id) const {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  return found == records_.end() ? ScreenSettings{} : found->second.screen;
}

std::optional<ScreenSettings> DeviceRegistry::updateScreen(const std::string& id,
                                                           const std::function<void(ScreenSettings&)>& change) {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  if (found == records_.end()) return std::nullopt;
  // The change works on a copy, so if it throws, the record keeps its previous settings and
  // nothing is saved.
  ScreenSettings settings = found->second.screen;
  if (change) change(settings);
  found->second.screen = settings;
  save();
  return settings;
}

bool DeviceRegistry::setAutoReconnect(bool value, const std::string& id) {
  std::lock_guard lock(lock_);
  auto found = records_.find(id);
  // False covers both an unknown id and a value already set; neither causes a save.
  if (found == records_.end() || found->second.autoReconnect == value) return false;
  found->second.autoReconnect = value;
  save();
  return true;
}

bool DeviceRegistry::forget(const std::string& id) {
  std::lock_guard lock(lock_);
  // When there is no record, a declined entry for the id stays and nothing is saved.
  if (records_.erase(id) == 0) return false;
  declined_.erase(id);
  save();
  return true;
}

void DeviceRegistry::block(const std::string& id, const std::string& name) {
  if (!isValidDeviceID(id)) return;
  std::lock_guard lock(lock_);
  // The name must be settled before the record is erased below, as the record may be its only
  // source.
  std::string shown = name;
  if (shown.empty()) {
    auto found = records_.find(id);
    shown = found != records_.end() ? found->second.name : fallbackName;
  }
  // Erasing the record discards its credential and settings and frees its place under the limit.
  // unblock() does not bring them back, so the device returns as an unknown one.
  records_.erase(id);
  declined_.erase(id);
  blocked_.insert_or_assign(id, BlockedDevice{id, shown});
  save();
}

void DeviceRegistry::unblock(const std::string& id) {
  std::lock_guard lock(lock_);
  // Saves only when an entry was removed.
  if (blocked_.erase(id) > 0) save();
}

std::vector<DeviceRecord> DeviceRegistry::all() const {
  std::lock_guard lock(lock_);
  auto list = valuesOf(records_);
  std::sort(list.begin(), list.end(), latestFirst);
  return list;
}

std::vector<BlockedDevice> DeviceRegistry::blockedDevices() const {
  std::lock_guard lock(lock_);
  auto list = valuesOf(blocked_);
  // Names compare by bytes, so upper-case letters sort before lower-case ones: "Zoe" comes before
  // "anna".
  std::sort(list.begin(), list.end(), [](const BlockedDevice& a, const BlockedDevice& b) {
    if (a.name != b.name) return textBefore(a.name, b.name);
    return textBefore(a.id, b.id);
  });
  return list;
}

std::vector<DeclinedDevice> DeviceRegistry::declinedDevices() const {
  std::lock_guard lock(lock_);
  auto list = valuesOf(declined_);
  std::sort(list.begin(), list.end(), [](const DeclinedDevice& a, const DeclinedDevice& b) {
    if (a.lastDeclinedAt != b.lastDeclinedAt) return a.lastDeclinedAt > b.lastDeclinedAt;
    return textBefore(a.id, b.id);
  });
  return list;
}

// For outside callers only; methods already holding the lock use isFullLocked(), since locking
// twice would deadlock.
bool DeviceRegistry::isFull() const {
  std::lock_guard lock(lock_);
  return isFullLocked();
}

bool DeviceRegistry::isBlocked(const std::string& id) const {
  std::lock_guard lock(lock_);
  return blocked_.contains(id);
}

DeviceRegistry::Snapshot DeviceRegistry::snapshot() const {
  std::lock_guard lock(lock_);
  return snapshotLocked();
}

// The tables are keyed by id, so their values come out sorted by id.
DeviceRegistry::Snapshot DeviceRegistry::snapshotLocked() const {
  Snapshot snapshot{1, valuesOf(records_), valuesOf(blocked_), std::nullopt};
  // An empty table gives an absent list, so the stored text has no "declined" member.
  if (!declined_.empty()) snapshot.declined = valuesOf(declined_);
  return snapshot;
}

void DeviceRegistry::save() {
  auto data = encode(snapshotLocked());
  // Persist runs before the caller releases the lock, so snapshots are handed over in the order of
  // the changes. If encoding yields nothing, persist is not called and the change exists only in
  // memory.
  if (data && persist_) persist_(*data);
}

}  // namespace mirava
