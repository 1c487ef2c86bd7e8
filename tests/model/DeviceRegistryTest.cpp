/*
 * Checks the registry of remembered, blocked and declined devices: who is admitted, how operations
 * change it, what text it saves, and how it loads or migrates earlier stored forms. Most tests
 * drive it through a Fixture that collects saves and issues predictable credentials, so the number
 * of saves shows whether an operation wrote anything. The loading tests go through
 * DeviceRegistry::standard with a memory or file store and look at the stored keys as well as the
 * registry. Comparisons of credentials use EXPECT_TRUE in many places, because EXPECT_EQ would
 * print the values on failure.
 */
#include "model/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/Trace.h"
#include "support/TempDir.h"

namespace mirava {

// Records print without their credential, so a failing check never shows one.
void PrintTo(const DeviceRecord& record, std::ostream* out) {
  *out << "{" << record.id << ", " << record.name << ", lastSeen " << iso8601(record.lastSeen) << "}";
}

// gtest finds these overloads by argument-dependent lookup, so they stand in mirava itself; in the
// unnamed namespace below they would not be found.
void PrintTo(const BlockedDevice& device, std::ostream* out) { *out << "{" << device.id << ", " << device.name << "}"; }

void PrintTo(const DeclinedDevice& device, std::ostream* out) {
  *out << "{" << device.id << ", " << device.name << ", " << iso8601(device.lastDeclinedAt) << "}";
}

// The code is dereferenced only in the reject case, the one kind for which rejection() holds a
// value.
void PrintTo(const Admission& admission, std::ostream* out) {
  switch (admission.kind()) {
    case Admission::Kind::admit: *out << "admit"; break;
    case Admission::Kind::needsApproval: *out << "needsApproval"; break;
    case Admission::Kind::reject: *out << "reject(" << toString(*admission.rejection()) << ")"; break;
  }
}

namespace {

using std::chrono::seconds;

// The ids ascend from A to E in text order, and the tests on sorting and tie-breaking rely on
// that. They are in upper case, the form that migration gives to ids it takes over.
const std::string idA = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
const std::string idB = "1B2C3D4E-5F60-4172-93A4-B5C6D7E8F90A";
const std::string idC = "2C3D4E5F-6071-4283-A4B5-C6D7E8F90A1B";
const std::string idD = "3D4E5F60-7182-4394-B5C6-D7E8F90A1B2C";
const std::string idE = "4E5F6071-8293-44A5-C6D7-E8F90A1B2C3D";

Date at(std::int64_t unixSeconds) { return Date{seconds{unixSeconds}}; }
const Date t0 = at(1714566600);  // 2024-05-01T12:30:00Z

// Issues "00…01", "00…02", … so each remembered device's credential is known.
struct CountingCredentials {
  // Shared, so the closure returned by maker() and the struct count on the same number. A test can
  // read issued to learn whether a refused operation had already asked for a credential.
  std::shared_ptr<int> issued = std::make_shared<int>(0);
  DeviceRegistry::MakeCredential maker() const {
    return [issued = issued]() -> std::optional<std::string> {
      std::string number = std::to_string(++*issued);
      return std::string(64 - number.size(), '0') + number;
    };
  }
  // Pads exactly as the maker does, so nth(n) equals the nth credential issued: nth(12) is 62
  // zeros and "12", again 64 characters long.
  static std::string nth(int n) {
    std::string number = std::to_string(n);
    return std::string(64 - number.size(), '0') + number;
  }
};

// A registry whose saves are kept, with known credentials.
struct Fixture {
  // One entry for each call of the save callback, in order, so back() is the latest stored text.
  std::vector<std::string> saves;
  CountingCredentials credentials;
  std::unique_ptr<DeviceRegistry> registry;

  // The save callback holds this, so a Fixture has to stay where it was built; a moved one would
  // leave the callback pointing at the old object. The registry is declared last and therefore
  // destroyed first, while saves still exists.
  explicit Fixture(DeviceRegistry::Snapshot snapshot = {}, int limit = DeviceRegistry::maxRecords) {
    registry = std::make_unique<DeviceRegistry>(
        std::move(snapshot), [this](const std::string& data) { saves.push_back(data); }, credentials.maker(), limit);
  }
  DeviceRecord remember(const std::string& id, const std::string& name, Date now = t0) {
    auto record = registry->remember(id, name, std::nullopt, std::nullopt, std::nullopt, now);
    EXPECT_TRUE(record) << id;
    // A refusal is reported by the check above, and the empty record then lets the test run on
    // instead of dereferencing nothing.
    return record.value_or(DeviceRecord{});
  }
};

// Keeps the order of the list, so a comparison with it checks sorting as well as membership.
std::vector<std::string> idsOf(const std::vector<DeviceRecord>& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.id);
  return ids;
}

// ---- Admission ----

enum class Presented { absent, empty, matching, otherWellFormed, truncated, upperCaseHex };

// autoReconnect counts only for a remembered device and roomLeft only for an unknown one; in the
// other rows they are just filled in.
struct AdmissionCase {
  const char* name;
  bool automatic;
  bool remembered;
  Presented presented;
  bool autoReconnect;
  bool roomLeft;
  Admission expected;
};

std::ostream& operator<<(std::ostream& out, const AdmissionCase& c) { return out << c.name; }

class AdmissionTable : public ::testing::TestWithParam<AdmissionCase> {};

// b and c take two of the three places. A remembered device is the third, so those rows run with a
// full table too and show that being full does not shut out a known device. For an unknown device,
// d is added only when the row wants no room left.
TEST_P(AdmissionTable, Decides) {
  const auto& c = GetParam();
  Fixture f;
  // Two or three other devices fill the table to "room left" or "full".
  f.remember(idB, "b");
  f.remember(idC, "c");
  if (c.remembered) {
    f.remember(idA, "a");
    f.registry->setAutoReconnect(c.autoReconnect, idA);
  } else if (!c.roomLeft) {
    f.remember(idD, "d");
  }
  // b, c and a receive credentials 1 to 3, so 77 and 99 match nothing that was issued. For an
  // unknown device, 99 merely provides a text to present or cut short.
  std::string stored = c.remembered ? *f.registry->credential(idA) : CountingCredentials::nth(99);
  std::optional<std::string> presented;
  switch (c.presented) {
    case Presented::absent: break;
    case Presented::empty: presented = ""; break;
    case Presented::matching: presented = stored; break;
    case Presented::otherWellFormed: presented = CountingCredentials::nth(77); break;
    // 63 characters: one short of a well-formed credential, though it agrees with the stored one
    // as far as it goes.
    case Presented::truncated: presented = stored.substr(0, 63); break;
    // The right length but not in lower case, so it counts as malformed.
    case Presented::upperCaseHex: presented = std::string(64, 'A'); break;
  }
  const std::size_t savesBefore = f.saves.size();
  EXPECT_EQ(f.registry->admission(idA, presented, c.automatic), c.expected);
  EXPECT_EQ(f.saves.size(), savesBefore);  // a decision changes nothing
}

// reject is a pointer to the factory function and is called with a code in the rows, while admit
// and approval are finished values.
const auto reject = Admission::reject;
const Admission admit = Admission::admit();
const Admission approval = Admission::needsApproval();

// An automatic attempt is admitted only with a matching credential and auto-reconnect on;
// otherwise it gets the same code whatever the cause. By hand, a match with auto-reconnect off
// asks for approval, a wrong credential for a known device is credentialRevoked, and none or an
// empty one counts as a first visit. For unknown devices a malformed credential is judged before
// room: 63 characters with a full table give credentialRevoked, not full. Row names become test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    EveryCase, AdmissionTable,
    ::testing::Values(
        AdmissionCase{"autoUnknown", true, false, Presented::otherWellFormed, true, true,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoUnknownFull", true, false, Presented::absent, true, false,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoNoCredential", true, true, Presented::absent, true, true,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoWrongCredential", true, true, Presented::otherWellFormed, true, true,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoTruncatedCredential", true, true, Presented::truncated, true, true,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoMatchingButOff", true, true, Presented::matching, false, true,
                      reject(RejectionCode::manualConnectionRequired)},
        AdmissionCase{"autoMatchingOn", true, true, Presented::matching, true, true, admit},
        AdmissionCase{"manualMatchingOn", false, true, Presented::matching, true, true, admit},
        AdmissionCase{"manualMatchingOff", false, true, Presented::matching, false, true, approval},
        AdmissionCase{"manualRememberedAbsent", false, true, Presented::absent, true, true, approval},
        AdmissionCase{"manualRememberedEmpty", false, true, Presented::empty, true, true, approval},
        AdmissionCase{"manualRememberedWrong", false, true, Presented::otherWellFormed, true, true,
                      reject(RejectionCode::credentialRevoked)},
        AdmissionCase{"manualRememberedTruncated", false, true, Presented::truncated, true, true,
                      reject(RejectionCode::credentialRevoked)},
        AdmissionCase{"manualUnknownAbsentRoom", false, false, Presented::absent, true, true, approval},
        AdmissionCase{"manualUnknownEmptyRoom", false, false, Presented::empty, true, true, approval},
        AdmissionCase{"manualUnknownAbsentFull", false, false, Presented::absent, true, false,
                      reject(RejectionCode::full)},
        AdmissionCase{"manualUnknownEmptyFull", false, false, Presented::empty, true, false,
                      reject(RejectionCode::full)},
        AdmissionCase{"manualUnknownUpperCaseHex", false, false, Presented::upperCaseHex, true, true,
                      reject(RejectionCode::credentialRevoked)},
        AdmissionCase{"manualUnknownMalformedFull", false, false, Presented::truncated, true, false,
                      reject(RejectionCode::credentialRevoked)},
        AdmissionCase{"manualUnknownWellFormedRoom", false, false, Presented::otherWellFormed, true, true, approval},
        AdmissionCase{"manualUnknownWellFormedFull", false, false, Presented::otherWellFormed, true, false,
                      reject(RejectionCode::full)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceRegistryAdmission, BlockedAndInvalidIdsAreRefusedInBothModes) {
  Fixture f;
  auto record = f.remember(idA, "a");
  // Copied before block, which drops the record; the checks then present the once valid credential
  // and are still refused as blocked.
  std::optional<std::string> credential = record.credential;
  f.registry->block(idA, "");
  for (bool automatic : {false, true}) {
    EXPECT_EQ(f.registry->admission(idA, credential, automatic), reject(RejectionCode::blocked));
    // An unusable id gets a different code in each mode. The four attempts cover no id, 36
    // characters that are not hex, 35 characters, and 36 characters with the hyphens in the wrong
    // places.
    auto invalid = reject(automatic ? RejectionCode::manualConnectionRequired : RejectionCode::identityUnavailable);
    EXPECT_EQ(f.registry->admission(std::nullopt, std::nullopt, automatic), invalid);
    EXPECT_EQ(f.registry->admission(std::string(36, 'x'), std::nullopt, automatic), invalid);
    EXPECT_EQ(f.registry->admission("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F", std::nullopt, automatic), invalid);
    EXPECT_EQ(f.registry->admission("0A1B2C3D4E5F-4061-8293-A4B5C6D7E8F9-", std::nullopt, automatic), invalid);
  }
}

TEST(DeviceRegistryAdmission, AStoredEmptyCredentialNeverMatches) {
  DeviceRecord record;
  record.id = idA;
  record.name = "edited";
  record.lastSeen = t0;  // credential left empty, as only an outside edit could store it
  // The aggregate is version, records, blocked and declined. Loading it directly goes round
  // remember, which would have issued a credential.
  Fixture f({1, {record}, {}, std::nullopt});
  // The stored and the presented text are equal here, yet equality of two empty texts must not
  // count as a match: by hand it is treated as no credential, and automatically it is refused.
  EXPECT_EQ(f.registry->admission(idA, std::string(), false), approval);
  EXPECT_EQ(f.registry->admission(idA, std::string(), true), reject(RejectionCode::manualConnectionRequired));
}

TEST(DeviceRegistryAdmission, IdsDifferingInCaseAreDifferentDevices) {
  Fixture f;
  auto record = f.remember(idA, "upper");
  std::string lower = idA;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The credential is well formed and there is room, so the lower-case id takes the unknown-device
  // path. Had case been ignored, the matching credential would have been admitted.
  EXPECT_EQ(f.registry->admission(lower, record.credential, false), approval);  // an unknown device
  EXPECT_FALSE(f.registry->record(lower));
  EXPECT_TRUE(f.remember(lower, "lower").id == lower);
  EXPECT_EQ(f.registry->all().size(), 2u);
}

// ---- Operations ----

TEST(DeviceRegistryOperations, RememberCreatesUpToTheLimitAndEvictsNothing) {
  Fixture f;
  auto a = f.remember(idA, "a", t0);
  f.remember(idB, "b", t0 + seconds{1});
  f.remember(idC, "c", t0 + seconds{2});
  EXPECT_TRUE(a.credential == CountingCredentials::nth(1));
  EXPECT_TRUE(a.autoReconnect);
  EXPECT_EQ(a.screen, ScreenSettings{});
  EXPECT_TRUE(f.registry->isFull());
  const auto before = f.registry->all();
  // Taken after the third device, so the comparison below shows that a refused remember does not
  // save.
  const std::size_t saves = f.saves.size();

  EXPECT_FALSE(f.registry->remember(idD, "d", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.registry->gate(idD), RejectionCode::full);
  EXPECT_EQ(f.registry->gate(idA), std::nullopt);  // a remembered device passes while full
  EXPECT_EQ(f.registry->all(), before);
  EXPECT_EQ(f.saves.size(), saves);
  // The counter stands at the three devices that were accepted, so the limit has to be checked
  // before a credential is requested.
  EXPECT_EQ(*f.credentials.issued, 3);  // no credential made for the refused device
}

// A second remember refreshes what the device reports and keeps what the pairing or the user set.
// An absent model or display leaves the stored one, while system and lastSeen take the new values.
// Credential, auto-reconnect and screen settings survive, and the issue count stays at 1.
TEST(DeviceRegistryOperations, RememberUpdatesAKnownDeviceButKeepsItsPairing) {
  Fixture f;
  auto first = f.registry->remember(idA, "Study", "iPad13,4", ReportedDisplay{2388, 1668, 2}, "iPadOS 17.2", t0);
  ASSERT_TRUE(first);
  f.registry->setAutoReconnect(false, idA);
  f.registry->updateScreen(idA, [](ScreenSettings& s) { s.mode = ScreenMode::mirror; });

  auto again = f.registry->remember(idA, "", std::nullopt, std::nullopt, "iPadOS 18.0", t0 + seconds{60});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "");  // the given name always replaces, even empty
  EXPECT_EQ(again->model, "iPad13,4");
  EXPECT_EQ(again->display, (ReportedDisplay{2388, 1668, 2}));
  EXPECT_EQ(again->system, "iPadOS 18.0");
  EXPECT_EQ(again->lastSeen, t0 + seconds{60});
  EXPECT_TRUE(again->credential == first->credential);
  EXPECT_FALSE(again->autoReconnect);
  EXPECT_EQ(again->screen.mode, ScreenMode::mirror);
  EXPECT_EQ(*f.credentials.issued, 1);
  EXPECT_EQ(f.registry->record(idA), again);
}

TEST(DeviceRegistryOperations, RenewCredentialReplacesOnlyARememberedDevicesPairing) {
  Fixture f;
  f.remember(idA, "Study");
  f.registry->setAutoReconnect(false, idA);
  // Read after the setting change, which saves as well, so the next check counts the renewal
  // alone.
  auto saves = f.saves.size();

  EXPECT_EQ(f.registry->renewCredential(idA), CountingCredentials::nth(2));
  EXPECT_EQ(f.registry->credential(idA), CountingCredentials::nth(2));
  EXPECT_EQ(f.saves.size(), saves + 1);
  EXPECT_FALSE(f.registry->record(idA)->autoReconnect);  // nothing else changes
  // The old credential is still well formed but no longer matches, so it is reported as revoked
  // instead of starting a new approval.
  EXPECT_EQ(f.registry->admission(idA, CountingCredentials::nth(1), false).rejection(),
            RejectionCode::credentialRevoked);

  EXPECT_EQ(f.registry->renewCredential(idB), std::nullopt);  // not remembered
  EXPECT_FALSE(f.registry->record(idB));
  EXPECT_EQ(f.saves.size(), saves + 1);

  // Without a new credential the old one stays.
  std::vector<std::string> kept;
  // The maker succeeds once, for remember, and then returns nothing. The single entry in kept is
  // the save from remember, so a failed renewal neither changes the record nor writes.
  DeviceRegistry failing({}, [&](const std::string& data) { kept.push_back(data); },
                         [made = 0]() mutable -> std::optional<std::string> {
                           if (made++ > 0) return std::nullopt;
                           return CountingCredentials::nth(7);
                         });
  failing.remember(idA, "Study", std::nullopt, std::nullopt, std::nullopt, t0);
  EXPECT_EQ(failing.renewCredential(idA), std::nullopt);
  EXPECT_EQ(failing.credential(idA), CountingCredentials::nth(7));
  EXPECT_EQ(kept.size(), 1u);
}

TEST(DeviceRegistryOperations, RememberRefusesInvalidBlockedAndUncredentialedDevices) {
  std::vector<std::string> saves;
  // A maker that returns nothing stands for a failing random source. remember then gives up before
  // it stores or saves anything.
  DeviceRegistry noRandom({}, [&](const std::string& d) { saves.push_back(d); },
                          [] { return std::optional<std::string>(); });
  EXPECT_FALSE(noRandom.remember(idA, "a", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(noRandom.gate(idA), std::nullopt);  // gate then sees no objection
  EXPECT_TRUE(saves.empty());

  Fixture f;
  // gate has no objection to an invalid or absent id although remember refuses it, so an empty
  // result from gate is no promise that remember will succeed.
  EXPECT_FALSE(f.registry->remember("not-a-uuid", "x", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(f.registry->gate(std::string("not-a-uuid")), std::nullopt);
  EXPECT_EQ(f.registry->gate(std::nullopt), std::nullopt);
  f.registry->block(idB, "b");
  EXPECT_EQ(f.registry->gate(idB), RejectionCode::blocked);
  EXPECT_FALSE(f.registry->remember(idB, "b", std::nullopt, std::nullopt, std::nullopt));
  // Neither the invalid nor the blocked device got as far as asking for a credential.
  EXPECT_EQ(*f.credentials.issued, 0);
}

TEST(DeviceRegistryOperations, TouchRefreshesOnlyRememberedDevices) {
  Fixture f;
  f.remember(idA, "Study");
  const std::size_t saves = f.saves.size();
  f.registry->touch(idB, "other", std::nullopt, t0 + seconds{5});
  EXPECT_EQ(f.saves.size(), saves);
  // An empty name leaves the stored one here, unlike in remember, where it replaces it. An absent
  // display likewise leaves the stored size, as the touch with "Kitchen" shows.
  f.registry->touch(idA, "", ReportedDisplay{2048, 1536, 2}, t0 + seconds{5});
  EXPECT_EQ(f.saves.size(), saves + 1);
  auto record = f.registry->record(idA);
  EXPECT_EQ(record->name, "Study");
  EXPECT_EQ(record->display, (ReportedDisplay{2048, 1536, 2}));
  EXPECT_EQ(record->lastSeen, t0 + seconds{5});
  f.registry->touch(idA, "Kitchen", std::nullopt, t0 + seconds{9});
  EXPECT_EQ(f.registry->record(idA)->name, "Kitchen");
  EXPECT_EQ(f.registry->record(idA)->display, (ReportedDisplay{2048, 1536, 2}));
}

TEST(DeviceRegistryOperations, DeclinesBlocksAndForgets) {
  Fixture f;
  f.remember(idA, "Stored name");
  // The device is remembered, so its stored name is recorded instead of the one given here; an
  // unknown device such as B keeps the given name.
  f.registry->recordDecline(idA, "Given name", t0);
  f.registry->recordDecline(idB, "Stranger", t0 + seconds{1});
  // An id that is not a UUID is ignored, which leaves two declines below.
  f.registry->recordDecline("bad id", "x", t0);
  ASSERT_EQ(f.registry->declinedDevices().size(), 2u);
  // The latest decline comes first, so B at t0 + 1 stands before A at t0.
  EXPECT_EQ(f.registry->declinedDevices()[0], (DeclinedDevice{idB, "Stranger", t0 + seconds{1}}));
  EXPECT_EQ(f.registry->declinedDevices()[1], (DeclinedDevice{idA, "Stored name", t0}));
  EXPECT_TRUE(f.registry->record(idA));  // a decline keeps the device remembered

  const std::size_t saves = f.saves.size();
  EXPECT_FALSE(f.registry->forget(idB));  // only declined: nothing changes
  EXPECT_EQ(f.registry->declinedDevices().size(), 2u);
  EXPECT_EQ(f.saves.size(), saves);

  EXPECT_TRUE(f.registry->forget(idA));
  EXPECT_FALSE(f.registry->record(idA));
  // Forgetting A removed its decline along with its record, and left B's alone.
  EXPECT_EQ(f.registry->declinedDevices(), (std::vector<DeclinedDevice>{{idB, "Stranger", t0 + seconds{1}}}));

  f.remember(idC, "Remembered C");
  // With an empty name the remembered one is used. B, which is not remembered, gets "iPad" on the
  // next line; the name "Stranger" from its decline is not used.
  f.registry->block(idC, "");
  f.registry->block(idB, "");
  f.registry->block(idD, "Named");
  f.registry->block("bad id", "x");
  EXPECT_FALSE(f.registry->record(idC));
  EXPECT_TRUE(f.registry->declinedDevices().empty());
  // Blocking took C out of the records and B out of the declines. The list is in byte order of the
  // names, where upper case sorts first: N, R, then i.
  EXPECT_EQ(f.registry->blockedDevices(),
            (std::vector<BlockedDevice>{{idD, "Named"}, {idC, "Remembered C"}, {idB, "iPad"}}));

  const std::size_t beforeUnblock = f.saves.size();
  // E was never blocked, so there is nothing to change and no save follows.
  f.registry->unblock(idE);
  EXPECT_EQ(f.saves.size(), beforeUnblock);
  f.registry->unblock(idB);
  EXPECT_EQ(f.saves.size(), beforeUnblock + 1);
  EXPECT_FALSE(f.registry->isBlocked(idB));
  EXPECT_TRUE(f.registry->isBlocked(idC));
}

TEST(DeviceRegistryOperations, SettingsChangesSaveOnlyWhenTheyApply) {
  Fixture f;
  f.remember(idA, "a");
  std::size_t saves = f.saves.size();
  // Auto-reconnect starts on, so setting it to true changes nothing: the result is false and no
  // save is made, just as for the unknown device B.
  EXPECT_FALSE(f.registry->setAutoReconnect(true, idA));
  EXPECT_FALSE(f.registry->setAutoReconnect(false, idB));
  EXPECT_EQ(f.saves.size(), saves);
  EXPECT_TRUE(f.registry->setAutoReconnect(false, idA));
  EXPECT_EQ(f.saves.size(), ++saves);

  bool called = false;
  // The closure is not run for an unknown device, so a caller cannot rely on side effects in it;
  // screenSettings answers with the defaults in that case.
  EXPECT_EQ(f.registry->updateScreen(idB, [&](ScreenSettings&) { called = true; }), std::nullopt);
  EXPECT_FALSE(called);
  EXPECT_EQ(f.registry->screenSettings(idB), ScreenSettings{});

  auto changed = f.registry->updateScreen(idA, [](ScreenSettings& s) {
    s.quality = ScreenQuality::hd;
    s.origin = ScreenOrigin{-1024, 0};
  });
  ScreenSettings expected{ScreenMode::extend, ScreenQuality::hd, ScreenOrigin{-1024, 0}, std::nullopt};
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(f.registry->screenSettings(idA), expected);
  EXPECT_EQ(f.registry->updateScreen(idA, [](ScreenSettings&) {}), expected);
  // Counts from the value raised above: one save for the real change and one for the empty
  // closure. setAutoReconnect differs in that it skips the save when nothing changes.
  EXPECT_EQ(f.saves.size(), saves + 2);  // an update saves even when it altered nothing
}

TEST(DeviceRegistryOperations, ListOrders) {
  Fixture f({}, 10);
  f.remember(idC, "c", t0);
  f.remember(idA, "a", t0);
  f.remember(idB, "b", t0 + seconds{1});
  // The most recently seen comes first and ties go by id: A and C share t0, so A precedes C
  // although C was remembered earlier.
  EXPECT_EQ(idsOf(f.registry->all()), (std::vector<std::string>{idB, idA, idC}));

  f.registry->block(idD, "b");
  f.registry->block(idE, "B");
  f.registry->block("5F607182-93A4-45B6-D7E8-F90A1B2C3D4E", "a");
  f.registry->block("6F607182-93A4-45B6-D7E8-F90A1B2C3D4E", "a");
  std::vector<std::string> names, ids;
  for (const auto& b : f.registry->blockedDevices()) {
    names.push_back(b.name);
    ids.push_back(b.id);
  }
  // Names compare by byte, so "B" comes before "a". The two devices named "a" are then ordered by
  // id, 5F before 6F.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b"}));
  EXPECT_EQ(ids[1], "5F607182-93A4-45B6-D7E8-F90A1B2C3D4E");
}

// ---- Stored form ----

const std::string credA = CountingCredentials::nth(1);

TEST(DeviceRegistryStorage, OneRememberedDeviceIsStoredByteForByte) {
  Fixture f;
  f.remember(idA, "Pad");
  ASSERT_EQ(f.saves.size(), 1u);
  // Pins the stored text, so a changed member name, order or default shows up here. Absent values
  // are left out altogether: there is no model, display or system, and no declined list because
  // nothing was declined.
  EXPECT_TRUE(f.saves[0] == R"({"blocked":[],"records":[{"autoReconnect":true,"credential":")" + credA +
                                R"(","id":")" + idA +
                                R"(","lastSeen":"2024-05-01T12:30:00Z","name":"Pad","screen":{"mode":"extend","quality":"sd"}}],"version":1})");
}

TEST(DeviceRegistryStorage, FullSnapshotIsSortedByIdAndRoundTrips) {
  Fixture f;
  f.remember(idC, "c", t0 + seconds{2});
  f.remember(idA, "a", t0);
  // The extra 900 milliseconds stay in memory but not in the stored text, which matters for the
  // comparison at the end.
  f.registry->remember(idB, "b", "iPad13,4", ReportedDisplay{2048, 1536, 2}, "iPadOS 17.2",
                       t0 + seconds{1} + std::chrono::milliseconds{900});
  f.registry->block(idE, "blocked");
  f.registry->block(idD, "blocked too");
  f.registry->recordDecline(idC, "c", t0);
  f.registry->recordDecline("7F607182-93A4-45B6-D7E8-F90A1B2C3D4E", "z", t0);

  auto snapshot = f.registry->snapshot();
  // The devices went in as C, A, B and come out by id, unlike all(), which puts the latest first.
  // The blocked and declined lists are sorted by id in the snapshot too.
  EXPECT_EQ(idsOf(snapshot.records), (std::vector<std::string>{idA, idB, idC}));
  EXPECT_EQ(snapshot.blocked[0].id, idD);
  ASSERT_TRUE(snapshot.declined);
  EXPECT_EQ((*snapshot.declined)[0].id, idC);

  auto decoded = DeviceRegistry::decode(f.saves.back());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->records[1].lastSeen, t0 + seconds{1});  // the fraction is not stored
  // The snapshot still holds 1.9 seconds past t0 while the decoded text holds 1, so the fraction
  // is dropped here to let the rest be compared.
  snapshot.records[1].lastSeen = t0 + seconds{1};
  EXPECT_TRUE(*decoded == snapshot);
  // The scale is a floating-point number and is therefore written as 2.0, while width and height
  // stay integers.
  EXPECT_NE(f.saves.back().find(R"("display":{"height":1536,"scale":2.0,"width":2048},"id":")"), std::string::npos);
}

TEST(DeviceRegistryStorage, DecodeRules) {
  const std::string record = R"({"id":"A","name":"n","credential":"c","lastSeen":"2024-05-01T12:30:00Z"})";
  struct Case {
    std::string data;
    bool readable;
  };
  // Any integer version is read and unknown members are ignored, so version 2 with "extra" passes.
  // The declined list may be missing or null, but the other three members are required. One bad
  // entry refuses the whole text: a good record followed by {"id":"B"} yields nothing. The last
  // case holds a byte that is not valid UTF-8.
  const Case cases[] = {
      {R"({"version":1,"records":[],"blocked":[]})", true},
      {R"({"version":2,"records":[)" + record + R"(],"blocked":[],"extra":true})", true},
      {R"({"version":1,"records":[],"blocked":[],"declined":null})", true},
      {R"({"version":1,"records":[]})", false},
      {R"({"records":[],"blocked":[]})", false},
      {R"({"version":"1","records":[],"blocked":[]})", false},
      {R"({"version":1,"records":{},"blocked":[]})", false},
      {R"({"version":1,"records":[],"blocked":[],"declined":{}})", false},
      {R"({"version":1,"records":[],"blocked":[],"declined":[{"id":"A","name":"n"}]})", false},
      {R"({"version":1,"records":[{"id":"A","name":"n","credential":"c","lastSeen":1}],"blocked":[]})", false},
      {R"({"version":1,"records":[{"id":"A","name":"n","credential":"c","lastSeen":"2024-05-01 12:30:00"}],"blocked":[]})",
       false},
      {R"({"version":1,"records":[)" + record + R"(,{"id":"B"}],"blocked":[]})", false},
      {"[]", false},
      {"", false},
      {"{\"version\":1,\"records\":[],\"blocked\":[{\"id\":\"\xff\",\"name\":\"n\"}]}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceRegistry::decode(c.data).has_value(), c.readable) << c.data;
}

TEST(DeviceRegistryStorage, DuplicateIdsKeepTheFirstAndEveryStoredRecordLoads) {
  auto stored = [](const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","credential":"c","lastSeen":"2024-05-01T12:30:00Z"})";
  };
  // Six entries with A twice, so five devices remain after loading, which is two over the limit of
  // three.
  auto snapshot = DeviceRegistry::decode(R"({"version":1,"blocked":[],"records":[)" + stored(idA, "first") + "," +
                                         stored(idA, "second") + "," + stored(idB, "b") + "," + stored(idC, "c") +
                                         "," + stored(idD, "d") + "," + stored(idE, "e") + "]}");
  ASSERT_TRUE(snapshot);
  Fixture f(*snapshot);
  EXPECT_EQ(f.registry->all().size(), 5u);
  EXPECT_EQ(f.registry->record(idA)->name, "first");
  EXPECT_TRUE(f.registry->isFull());
  const std::string newcomer = "5F607182-93A4-45B6-D7E8-F90A1B2C3D4E";
  // The limit blocks new devices but removes none that were loaded. The count goes from 5 to 4 to
  // 3 in this loop; at 3 the newcomer is still refused, and only forgetting C, which leaves 2,
  // makes room.
  for (const auto& id : {idA, idB}) {
    EXPECT_FALSE(f.registry->remember(newcomer, "n", std::nullopt, std::nullopt, std::nullopt));
    f.registry->forget(id);
  }
  EXPECT_FALSE(f.registry->remember(newcomer, "n", std::nullopt, std::nullopt, std::nullopt));
  f.registry->forget(idC);
  EXPECT_TRUE(f.registry->remember(newcomer, "n", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(f.saves.size() > 0);
}

TEST(DeviceRegistryStorage, NamesThatAreNotUtf8AreKeptInMemoryButNotSaved) {
  Fixture f;
  f.remember(idA, "fine");
  // \xc3 opens a two-byte UTF-8 sequence that never ends, so the name cannot be written as JSON.
  // The save is skipped, leaving the single one from remember, while the record in memory takes
  // the new name.
  f.registry->touch(idA, std::string("bad \xc3"), std::nullopt);
  EXPECT_EQ(f.saves.size(), 1u);
  EXPECT_EQ(f.registry->record(idA)->name, "bad \xc3");
}

TEST(DeviceRegistryCredential, IsSixtyFourLowerCaseHexCharactersAndFresh) {
  auto first = DeviceRegistry::randomCredential();
  auto second = DeviceRegistry::randomCredential();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  // Lower case matters, because admission treats an upper-case credential as malformed.
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(*first == *second);
}

// ---- Loading and migration ----

class DeviceRegistryLoading : public ::testing::Test {
 protected:
  MemoryDefaults defaults;
  std::vector<DeviceRegistry::Recent> recent;

  // Each call acts like a new program start on the same store. The registry it returns goes on
  // saving into defaults.
  std::shared_ptr<DeviceRegistry> load() { return DeviceRegistry::standard(defaults, recent); }
  // Empty both when the key is absent and when its text cannot be decoded, so tests that need to
  // tell the two apart read the key directly.
  std::optional<DeviceRegistry::Snapshot> stored() {
    auto data = defaults.string(DeviceRegistry::defaultsKey);
    return data ? DeviceRegistry::decode(*data) : std::nullopt;
  }
};

TEST_F(DeviceRegistryLoading, CurrentFormWinsAndLeavesOlderKeysAlone) {
  Fixture f;
  // The Fixture serves only to produce a valid stored text through the registry's own save.
  f.remember(idA, "a");
  defaults.set(DeviceRegistry::defaultsKey, f.saves.back());
  defaults.set(DeviceRegistry::legacyManagedKey, "{}");
  // The oldest form maps ids to credentials. It names B here, so a merge of the forms would show
  // up as a second device.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{idB, credA}});
  auto registry = load();
  EXPECT_EQ(idsOf(registry->all()), std::vector<std::string>{idA});
  EXPECT_TRUE(defaults.string(DeviceRegistry::defaultsKey) == f.saves.back());  // holds a credential
  EXPECT_TRUE(defaults.value(DeviceRegistry::legacyManagedKey));
  EXPECT_TRUE(defaults.value(DeviceRegistry::legacyCredentialsKey));
  registry->setAutoReconnect(false, idA);
  EXPECT_FALSE(stored()->records[0].autoReconnect);  // changes reach the defaults
}

TEST_F(DeviceRegistryLoading, UnreadableCurrentFormStaysUntilTheFirstChange) {
  // The blocked list is missing, which is enough to make the text undecodable.
  const std::string broken = R"({"version":1,"records":[]})";
  defaults.set(DeviceRegistry::defaultsKey, broken);
  auto registry = load();
  EXPECT_TRUE(registry->all().empty());
  EXPECT_TRUE(defaults.string(DeviceRegistry::defaultsKey) == broken);
  // The first change writes a complete new snapshot over the unreadable text, so only A is in it.
  registry->remember(idA, "a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(stored());
  EXPECT_EQ(idsOf(stored()->records), std::vector<std::string>{idA});
}

std::string managedRecord(const std::string& name, bool paired, std::optional<double> connected,
                          std::optional<double> declined, const std::string& model = "iPad13,4") {
  // Builds one entry of the older form, with times as seconds since 2001. A missing time is left
  // out rather than written as null, and auto-reconnect is off so that a migrated record differs
  // from a fresh one.
  nlohmann::json record{{"name", name},  {"model", model},       {"system", "iPadOS 17.2"},
                        {"isPaired", paired}, {"autoReconnect", false}};
  if (connected) record["lastConnectedAt"] = *connected;
  if (declined) record["lastDeclinedAt"] = *declined;
  return record.dump();
}

TEST_F(DeviceRegistryLoading, OlderFormMigratesOnceAndRemovesBothOlderKeys) {
  std::string lowerA = idA;
  for (char& ch : lowerA) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const double base = 700'000'000;  // seconds since 2001
  // Migration needs a valid id, the paired flag and a credential that is not empty. "No
  // credential" at +8 and "Bad" at +9 are more recent than the rest but fail that test, so A to D
  // compete for three places and D, at +1, drops out. The lower-case key of A must come out in
  // upper case. C is both paired and declined, and E only declined.
  std::string data = R"({"records":{)"
                     R"(")" + lowerA + R"(":)" + managedRecord("Lower", true, base + 4, std::nullopt, "") + "," +
                     R"(")" + idB + R"(":)" + managedRecord("B", true, base + 3, std::nullopt) + "," +
                     R"(")" + idC + R"(":)" + managedRecord("C", true, base + 2, base + 9) + "," +
                     R"(")" + idD + R"(":)" + managedRecord("Oldest", true, base + 1, std::nullopt) + "," +
                     R"(")" + idE + R"(":)" + managedRecord("Declined only", false, std::nullopt, base + 5) + "," +
                     R"("5F607182-93A4-45B6-D7E8-F90A1B2C3D4E":)" + managedRecord("No credential", true, base + 8, std::nullopt) + "," +
                     R"("not-a-uuid":)" + managedRecord("Bad", true, base + 9, std::nullopt) +
                     R"(},"credentials":{")" + lowerA + R"(":")" + credA + R"(",")" + idB + R"(":"b",")" + idC +
                     R"(":"c",")" + idD + R"(":"d","5F607182-93A4-45B6-D7E8-F90A1B2C3D4E":"","not-a-uuid":"x"}})";
  defaults.set(DeviceRegistry::legacyManagedKey, data);
  // The oldest form is present too, to show that migrating the newer of the two clears this key as
  // well.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{idB, credA}});
  auto registry = load();

  auto all = registry->all();
  ASSERT_EQ(idsOf(all), (std::vector<std::string>{idA, idB, idC}));  // four paired: the three latest
  EXPECT_EQ(all[0].name, "Lower");
  EXPECT_TRUE(all[0].credential == credA);
  EXPECT_EQ(all[0].model, std::nullopt);  // an empty model is no model
  EXPECT_EQ(all[1].model, "iPad13,4");
  EXPECT_EQ(all[1].system, "iPadOS 17.2");
  EXPECT_FALSE(all[1].autoReconnect);
  EXPECT_EQ(all[1].screen, ScreenSettings{});
  EXPECT_EQ(all[0].lastSeen, *dateFromReferenceSeconds(base + 4));
  auto declined = registry->declinedDevices();
  ASSERT_EQ(declined.size(), 2u);
  // Declines are taken over apart from pairing: E was never paired and is still listed, and C
  // appears here as well as among the records.
  EXPECT_EQ(declined[0], (DeclinedDevice{idC, "C", *dateFromReferenceSeconds(base + 9)}));
  EXPECT_EQ(declined[1], (DeclinedDevice{idE, "Declined only", *dateFromReferenceSeconds(base + 5)}));

  EXPECT_FALSE(defaults.value(DeviceRegistry::legacyManagedKey));
  EXPECT_FALSE(defaults.value(DeviceRegistry::legacyCredentialsKey));
  ASSERT_TRUE(stored());
  // The dates are whole seconds, so nothing is lost in the stored text and the two snapshots can
  // be equal.
  EXPECT_TRUE(*stored() == registry->snapshot());
  // The next start reads the current form.
  EXPECT_TRUE(load()->snapshot() == registry->snapshot());
}

TEST_F(DeviceRegistryLoading, OlderFormWithoutConnectionDateGetsTheDistantPast) {
  defaults.set(DeviceRegistry::legacyManagedKey, R"({"records":{")" + idA + R"(":)" +
                                                     managedRecord("A", true, std::nullopt, std::nullopt) +
                                                     R"(},"credentials":{")" + idA + R"(":"a"}})");
  auto all = load()->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].lastSeen, distantPast);
  // The distant past lies at the edge of what a date text can hold, so both the written text and
  // its reading are checked.
  EXPECT_NE(defaults.string(DeviceRegistry::defaultsKey)->find(R"("lastSeen":"0001-01-01T00:00:00Z")"),
            std::string::npos);
  EXPECT_EQ(stored()->records[0].lastSeen, distantPast);
}

TEST_F(DeviceRegistryLoading, UnreadableOlderFormIsLeftInPlace) {
  // The three texts lack the credentials member, lack required members in a record, and hold a
  // number as a credential. None is migrated in part.
  for (const std::string& data :
       {std::string(R"({"records":{}})"), std::string(R"({"records":{"x":{"name":"n"}},"credentials":{}})"),
        R"({"records":{")" + idA + R"(":)" + managedRecord("A", true, std::nullopt, std::nullopt) +
            R"(},"credentials":{")" + idA + R"(":7}})"}) {
    // Each text gets a store of its own, so nothing left by the one before can affect the result.
    MemoryDefaults store;
    store.set(DeviceRegistry::legacyManagedKey, data);
    auto registry = DeviceRegistry::standard(store, {});
    EXPECT_TRUE(registry->all().empty()) << data;
    EXPECT_TRUE(store.string(DeviceRegistry::legacyManagedKey) == data) << "older form changed";
    EXPECT_FALSE(store.value(DeviceRegistry::defaultsKey));
  }
}

TEST_F(DeviceRegistryLoading, OldestFormRanksByTheRecentList) {
  const std::string lowerC = "2c3d4e5f-6071-4283-a4b5-c6d7e8f90a1b";
  // B is listed twice and the first entry wins, giving it "Recent B" and t0 + 9. The second entry
  // has no stored credential and adds no device.
  recent = {{idB, "Recent B", t0 + seconds{9}},
            {"FFFFFFFF-0000-4000-8000-000000000000", "Not stored", t0},
            {idD, "Recent D", t0 + seconds{7}},
            {idB, "Older B entry", t0}};
  // Two of the seven entries are dropped at once: one id ends in X and one credential is empty. Of
  // the other five, B and D take the first two places and A the third, so C and E are left out.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{idE, "e"},
                                                                     {lowerC, "c"},
                                                                     {idA, "a"},
                                                                     {idD, "d"},
                                                                     {idB, "b"},
                                                                     {"3D4E5F60-7182-4394-B5C6-D7E8F90A1B2X", "bad id"},
                                                                     {"5F607182-93A4-45B6-D7E8-F90A1B2C3D4E", ""}});
  auto registry = load();
  auto snapshot = registry->snapshot();
  // Listed B and D first; then, unlisted, by id: A before C (C's key canonicalised) and E.
  ASSERT_EQ(idsOf(snapshot.records), (std::vector<std::string>{idA, idB, idD}));
  auto b = registry->record(idB);
  EXPECT_EQ(b->name, "Recent B");
  EXPECT_EQ(b->lastSeen, t0 + seconds{9});
  EXPECT_TRUE(b->credential == "b");
  auto a = registry->record(idA);
  EXPECT_EQ(a->name, "iPad");
  EXPECT_EQ(a->lastSeen, distantPast);
  EXPECT_TRUE(a->autoReconnect);
  EXPECT_EQ(a->model, std::nullopt);
  EXPECT_FALSE(defaults.value(DeviceRegistry::legacyCredentialsKey));
  EXPECT_TRUE(*stored() == snapshot);
}

TEST_F(DeviceRegistryLoading, OldestFormKeepsCanonicalIdsSoTheyMatchLater) {
  const std::string lowerC = "2c3d4e5f-6071-4283-a4b5-c6d7e8f90a1b";
  recent = {{idC, "Recent C", t0}};
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{lowerC, credA}});
  auto registry = load();
  auto c = registry->record(idC);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Recent C");
  // Ids that differ in case are different devices, so an automatic attempt with the upper-case id
  // succeeds only because migration rewrote the lower-case key.
  EXPECT_EQ(registry->admission(idC, credA, true), admit);
}

TEST_F(DeviceRegistryLoading, EmptyOrUnusableOldestFormSavesNothing) {
  // An empty dictionary is not migrated: no current form is written and the key stays.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json::object());
  EXPECT_TRUE(load()->all().empty());
  EXPECT_FALSE(defaults.value(DeviceRegistry::defaultsKey));
  EXPECT_TRUE(defaults.value(DeviceRegistry::legacyCredentialsKey));

  // One value that is not text makes the whole dictionary unreadable, so even the good entry for A
  // is not taken over and the key stays as it was.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{idA, "a"}, {idB, 5}});
  EXPECT_TRUE(load()->all().empty());
  EXPECT_FALSE(defaults.value(DeviceRegistry::defaultsKey));
  EXPECT_TRUE(defaults.value(DeviceRegistry::legacyCredentialsKey));

  // Entries that are all filtered out still count: the key is consumed.
  defaults.set(DeviceRegistry::legacyCredentialsKey, nlohmann::json{{"not-a-uuid", "a"}});
  EXPECT_TRUE(load()->all().empty());
  // The stored snapshot is valid but empty, so the next start reads that and does not migrate
  // again.
  EXPECT_TRUE(stored());
  EXPECT_FALSE(defaults.value(DeviceRegistry::legacyCredentialsKey));
}

TEST(DeviceRegistryFile, ReloadsFromAFileStore) {
  test::TempDir dir;
  std::string credential;
  {
    // The inner block ends the first registry and its store, so what the second pair knows can
    // only have come from the file.
    FileDefaults defaults(dir.file("defaults.json"));
    auto registry = DeviceRegistry::standard(defaults, {});
    auto record = registry->remember(idA, "Studio", "iPad16,3", ReportedDisplay{2420, 1668, 2}, "iPadOS 18.1");
    ASSERT_TRUE(record);
    credential = record->credential;
    registry->updateScreen(idA, [](ScreenSettings& s) { s.orientation = ScreenOrientation::portrait; });
    registry->block(idB, "Neighbour");
  }
  FileDefaults defaults(dir.file("defaults.json"));
  auto registry = DeviceRegistry::standard(defaults, {});
  auto record = registry->record(idA);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->credential == credential);
  EXPECT_EQ(record->screen.orientation, ScreenOrientation::portrait);
  EXPECT_EQ(record->display, (ReportedDisplay{2420, 1668, 2}));
  EXPECT_TRUE(registry->isBlocked(idB));
  // An automatic attempt needs the record, the credential and the auto-reconnect flag, so
  // admission shows that the three came back together.
  EXPECT_EQ(registry->admission(idA, credential, true), admit);
}

// ---- Damaged stored forms ----

std::string fileText(const std::string& path) {
  // Binary mode keeps the bytes as they are, which the comparison of exact stored text needs.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files in `dir` whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  // The order of a directory listing is unspecified, so callers count the results or use the only
  // one.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

// A real settings file in a temporary folder, with the trace lines of its store.
class StoredDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is global and holds this, so TearDown has to clear it before traces is destroyed.
    setTraceSink([this](std::string_view line) { traces.emplace_back(line); });
  }
  void TearDown() override { setTraceSink(nullptr); }

  // Stores `values` as the whole file, as a damaged earlier run left it.
  void plant(const nlohmann::json& values) { std::ofstream(path) << values.dump(); }

  // A good registry of two paired iPads and a blocked one, as stored text.
  static std::string goodRegistry() {
    // The saved text has the two records A and B, in that order, and C as blocked. The damage
    // functions below work on this text.
    Fixture f;
    f.remember(idA, "Studio", t0);
    f.remember(idB, "Kitchen", t0 + seconds{5});
    f.registry->block(idC, "Neighbour");
    return f.saves.back();
  }

  // The one kept copy named `label`, which must be private.
  std::string keptCopy(const std::string& label) {
    auto copies = filesStartingWith(dir.path(), "defaults.json." + label + "-unreadable-");
    EXPECT_EQ(copies.size(), 1u) << label;
    // A missing copy has already been reported above; returning here avoids indexing an empty
    // list.
    if (copies.empty()) return {};
    // Zeroed first, so if stat fails the mode reads 0 and the check for 0600 fails with it. The
    // mask removes the file-type bits.
    struct stat st {};
    ::stat(copies[0].c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool traced = false;
    // The trace has to name the copy by its full path, since that line is how a user learns where
    // the old data went.
    for (const auto& line : traces) traced = traced || line.find(copies[0]) != std::string::npos;
    EXPECT_TRUE(traced) << "no trace line names " << copies[0];
    return fileText(copies[0]);
  }

  // path is built from dir, so dir must be declared before it.
  test::TempDir dir;
  std::string path = dir.file("defaults.json");
  std::vector<std::string> traces;
};

struct RegistryDamage {
  const char* name;
  // Returns JSON and not text, because one kind of damage is a stored value of the wrong type.
  std::function<nlohmann::json(const std::string&)> damage;  // stored value made from the good text
};

std::ostream& operator<<(std::ostream& out, const RegistryDamage& c) { return out << c.name; }

std::string replaceFirst(const std::string& text, const std::string& pattern, const std::string& by) {
  // Only the first match is replaced, so with two records in the text one is damaged and the other
  // stays good.
  return std::regex_replace(text, std::regex(pattern), by, std::regex_constants::format_first_only);
}

// Four cases store text that no longer decodes. objectInsteadOfText keeps the content intact but
// stores it as a JSON object, where the registry expects a text that contains JSON.
const RegistryDamage registryDamages[] = {
    {"lastSeenInWords",
     [](const std::string& good) { return replaceFirst(good, R"("lastSeen":"[^"]*")", R"("lastSeen":"yesterday")"); }},
    {"autoReconnectAsText",
     [](const std::string& good) { return replaceFirst(good, R"("autoReconnect":true)", R"("autoReconnect":"yes")"); }},
    {"versionAsText", [](const std::string& good) { return replaceFirst(good, R"("version":1)", R"("version":"1")"); }},
    {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"objectInsteadOfText", [](const std::string& good) { return nlohmann::json::parse(good); }},
    {"nestedTooDeep",
     [](const std::string& good) {
       // Drops the final brace, adds a member with 100 nested arrays and closes the object again.
       // The text is valid JSON and an unknown member alone would be ignored, so it is the depth
       // that makes it unreadable.
       return good.substr(0, good.size() - 1) + R"(,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
     }},
};

class RegistryDamageTable : public StoredDamage, public ::testing::WithParamInterface<RegistryDamage> {};

TEST_P(RegistryDamageTable, TheDamagedValueIsKeptAsideBeforeTheFirstWriteOverIt) {
  const nlohmann::json damaged = GetParam().damage(goodRegistry());
  // Guards the table itself: a pattern that no longer matched the stored text would leave it good,
  // and the test would prove nothing.
  ASSERT_NE(damaged, nlohmann::json(goodRegistry())) << "the damage changed nothing";
  const auto recentList = nlohmann::json::parse(R"([{"id":"X","name":"n","lastSeen":1,"usb":false}])");
  // The two other keys are there to show that saving the registry leaves its neighbours in the
  // file untouched.
  plant({{"appLanguage", "zh-Hans"}, {DeviceRegistry::defaultsKey, damaged}, {"recentDevices", recentList.dump()}});

  FileDefaults defaults(path);
  auto registry = DeviceRegistry::standard(defaults, {});
  EXPECT_TRUE(registry->all().empty()) << "a damaged snapshot is unreadable as a whole";
  EXPECT_TRUE(filesStartingWith(dir.path(), "defaults.json.registry-").empty()) << "nothing is kept before a write";
  // A second store opened on the same path reads what is on disk rather than what the first one
  // holds in memory.
  EXPECT_EQ(FileDefaults(path).value(DeviceRegistry::defaultsKey), damaged);

  // The first change triggers the save that would replace the damaged value, so the copy must
  // exist from here on.
  registry->remember(idD, "New", std::nullopt, std::nullopt, std::nullopt);
  std::string copy = keptCopy("registry");
  // A stored text is copied byte for byte without JSON quoting. Another kind of value is copied as
  // JSON, so it is compared after parsing and its spacing does not matter.
  if (damaged.is_string()) {
    EXPECT_EQ(copy, damaged.get<std::string>()) << "the copy holds the exact stored text";
  } else {
    EXPECT_EQ(nlohmann::json::parse(copy), damaged);
  }
  FileDefaults reread(path);
  EXPECT_EQ(reread.string("appLanguage"), "zh-Hans");
  EXPECT_EQ(reread.string("recentDevices"), recentList.dump());
  // The new snapshot holds only D; nothing from the damaged value is merged into it.
  EXPECT_EQ(idsOf(DeviceRegistry::standard(reread, {})->all()), std::vector<std::string>{idD});

  // Later writes replace the new value freely; the copy stays the only one.
  registry->block(idE, "Other");
  // The value replaced by this save was readable, so no second copy is made.
  EXPECT_EQ(filesStartingWith(dir.path(), "defaults.json.registry-unreadable-").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryDamageTable, ::testing::ValuesIn(registryDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoredDamage, UnreadableOlderFormsAreKeptAsideBeforeTheyAreRemoved) {
  // The oldest form is not a dictionary of texts; the older form migrates and removes both.
  const nlohmann::json oldest = {{idA, 5}};
  // A is in the unreadable oldest form and B in this readable one, so finding only B shows which
  // form was migrated.
  const std::string managed = R"({"records":{")" + idB + R"(":)" +
                              managedRecord("B", true, 700'000'000, std::nullopt) + R"(},"credentials":{")" + idB +
                              R"(":"b"}})";
  plant({{DeviceRegistry::legacyCredentialsKey, oldest}, {DeviceRegistry::legacyManagedKey, managed}});
  FileDefaults defaults(path);
  EXPECT_EQ(idsOf(DeviceRegistry::standard(defaults, {})->all()), std::vector<std::string>{idB});
  EXPECT_FALSE(defaults.value(DeviceRegistry::legacyCredentialsKey));
  EXPECT_EQ(nlohmann::json::parse(keptCopy("trusted-devices")), oldest);

  // An unreadable older form stays where it is; were anything to remove it, its copy is kept first.
  const std::string brokenManaged = R"({"records":{}})";
  // keptCopy expects a single copy and a trace line naming it, so the folder and the traces from
  // the first half are cleared. The folder itself goes too and has to be made again before
  // planting.
  std::filesystem::remove_all(dir.path());
  std::filesystem::create_directories(dir.path());
  traces.clear();
  plant({{DeviceRegistry::legacyManagedKey, brokenManaged}});
  FileDefaults again(path);
  EXPECT_TRUE(DeviceRegistry::standard(again, {})->all().empty());
  EXPECT_EQ(again.string(DeviceRegistry::legacyManagedKey), brokenManaged);
  // The registry left this key alone, so it is removed by hand here. The copy comes from the store
  // when the key is removed, not from the migration.
  again.remove(DeviceRegistry::legacyManagedKey);
  EXPECT_EQ(keptCopy("managed-devices"), brokenManaged);
}

// ---- Threads ----

TEST(DeviceRegistryThreads, ConcurrentOperationsStayConsistent) {
  std::atomic<int> saves{0};
  std::string lastSave;
  std::mutex lastSaveLock;
  DeviceRegistry registry(
      {},
      [&](const std::string& data) {
        ++saves;
        // The callback can run on any of the four threads, so the text is guarded here and again
        // when it is read at the end.
        std::lock_guard lock(lastSaveLock);
        lastSave = data;
      },
      CountingCredentials{}.maker(), 3);
  const std::vector<std::string> ids{idA, idB, idC, idD, idE};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The device changes with a period of 5 and the operation with a period of 6, so within 30
        // steps a thread has paired each id with each kind. Adding t starts the threads on
        // different devices.
        const std::string& id = ids[static_cast<std::size_t>(t + i) % ids.size()];
        switch (i % 6) {
          case 0: registry.remember(id, "n", std::nullopt, std::nullopt, std::nullopt, t0); break;
          case 1: registry.updateScreen(id, [](ScreenSettings& s) { s.quality = ScreenQuality::hd; }); break;
          // The credential is fetched in a separate call and may be replaced before admission
          // runs, so the result is not checked; the call only has to be free of races.
          case 2: (void)registry.admission(id, registry.credential(id), t % 2 == 0); break;
          // Whole seconds, because a fraction would be lost in the saved text and break the final
          // comparison with the snapshot.
          case 3: registry.touch(id, "t", std::nullopt, t0 + seconds{i}); break;
          case 4: (void)registry.all(); break;
          case 5: if (i % 12 == 5) registry.forget(id); else registry.recordDecline(id, "d", t0); break;
        }
      }
    });
  }
  // After the joins no thread can change the registry, so the checks below see its final state.
  for (auto& thread : threads) thread.join();
  // Five ids compete for three places, so a check of the limit that was not atomic with the
  // insertion could leave more than three.
  EXPECT_LE(registry.all().size(), 3u);
  EXPECT_GT(saves.load(), 0);
  std::string saved;
  {
    std::lock_guard lock(lastSaveLock);
    saved = lastSave;
  }
  auto stored = DeviceRegistry::decode(saved);
  ASSERT_TRUE(stored);
  // Holds only if saves arrive in the order of the changes; an older snapshot delivered last would
  // differ from the registry here.
  EXPECT_TRUE(*stored == registry.snapshot());  // the last save holds the last change
}

}  // namespace
}  // namespace mirava
