/*
 * Checks the list of recently seen devices, which is kept as one JSON text under a single defaults
 * key. encode and decode are tested first, including the shift of dates to seconds since 2001. The
 * store tests then place a list through storeList or touch and read it back with all. Reading
 * sorts by date and caps the result at eight without writing, whereas touch and remove replace the
 * stored text. The last tests cover concurrent writers and a reload from disk.
 */
#include "model/RecentDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/TempDir.h"

namespace mirava {
namespace {

using std::chrono::seconds;

// Takes seconds since 1970, whereas the stored text counts from 2001; 978307200 is the distance
// between the two.
Date at(std::int64_t unixSeconds) { return Date{seconds{unixSeconds}}; }

// Writes the list as given, without the sorting and the cap of touch, so tests can set up unsorted
// or overlong data. The returned text lets them check later whether the store was rewritten.
std::string storeList(UserDefaults& defaults, const std::vector<KnownDevice>& list) {
  auto data = RecentDevices::encode(list);
  EXPECT_TRUE(data);
  defaults.set(RecentDevices::defaultsKey, *data);
  return *data;
}

std::vector<std::string> idsOf(const std::vector<KnownDevice>& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.id);
  return ids;
}

TEST(KnownDevice, StoredFormIsSecondsSince2001InFieldOrder) {
  // 90 seconds after the start of 2001, so the text must say 90.0.
  KnownDevice entry{"A", "Pad \"1\"", at(978307200 + 90), true};
  EXPECT_EQ(RecentDevices::encode({entry}), R"([{"id":"A","name":"Pad \"1\"","lastSeen":90.0,"usb":true}])");
  // The members come in another order and the date lies before 2001: -0.5 means 500,000
  // microseconds earlier than 978307200.
  auto back = RecentDevices::decode(R"([{"usb":false,"lastSeen":-0.5,"name":"","id":"B"}])");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], (KnownDevice{"B", "", Date{std::chrono::microseconds{978307200'000'000 - 500'000}}, false}));
}

TEST(KnownDevice, DatesRoundTripToTheMicrosecond) {
  // Near 800 million seconds, neighbouring doubles lie about 0.12 microseconds apart, so a
  // microsecond survives if decoding rounds to the nearest one; cutting off the fraction could
  // lose one.
  KnownDevice entry{"A", "iPad", currentDate(), false};
  auto back = RecentDevices::decode(*RecentDevices::encode({entry}));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].lastSeen, entry.lastSeen);
}

TEST(KnownDevice, DecodeRefusesAnythingButAnArrayOfCompleteEntries) {
  const char* good = R"({"id":"A","name":"n","lastSeen":1,"usb":false})";
  ASSERT_TRUE(RecentDevices::decode(std::string("[") + good + "]"));
  // One bad entry spoils the whole list; nothing is skipped or filled in. A usb value of 0 is not
  // taken as false, and 1e300 is a valid JSON number but no usable date.
  for (std::string data : {
           std::string(""), std::string("{}"), std::string("null"), std::string("[") + good,
           std::string(R"([{"id":"A","name":"n","lastSeen":1}])"),                 // no usb
           std::string(R"([{"id":"A","name":"n","lastSeen":1,"usb":null}])"),     // null usb
           std::string(R"([{"id":"A","name":"n","lastSeen":"1","usb":false}])"),  // date as text
           std::string(R"([{"id":1,"name":"n","lastSeen":1,"usb":false}])"),
           std::string(R"([{"id":"A","name":"n","lastSeen":1,"usb":0}])"),
           std::string(R"([{"id":"A","name":"n","lastSeen":1e300,"usb":false}])"),  // beyond year 9999
           std::string("[") + good + ",1]", std::string("[\"\xff\"]"),
       }) {
    EXPECT_FALSE(RecentDevices::decode(data)) << data;
  }
}

TEST(KnownDevice, TextsThatAreNotUtf8AreNotEncoded) {
  // The byte C3 starts a two-byte sequence that never ends. By default the JSON library throws
  // when it dumps such a text, so encode has to turn that into an empty result.
  EXPECT_FALSE(RecentDevices::encode({KnownDevice{"A", "bad \xc3", currentDate(), false}}));
}

// GoogleTest builds a new fixture for each test, so each one starts with empty defaults.
class RecentDevicesStore : public ::testing::Test {
 protected:
  MemoryDefaults defaults;
};

TEST_F(RecentDevicesStore, TouchMovesAnEntryToTheFrontWithItsNewValues) {
  storeList(defaults, {{"A", "old", at(1'000'000'000), false}, {"B", "b", at(999'000'000), true}});
  // touch takes the time itself, so the test can only bracket it between two readings of the
  // clock.
  Date before = currentDate();
  RecentDevices::touch("B", "new", false, defaults);
  auto list = RecentDevices::all(defaults);
  ASSERT_EQ(idsOf(list), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(list[0].name, "new");
  EXPECT_FALSE(list[0].usb);
  EXPECT_GE(list[0].lastSeen, before);
  EXPECT_LE(list[0].lastSeen, currentDate());
}

TEST_F(RecentDevicesStore, KeepsTheEightNewest) {
  // Nine entries against a cap of eight: D1, the oldest, drops out.
  for (int i = 1; i <= 9; ++i) RecentDevices::touch("D" + std::to_string(i), "iPad", i % 2 == 0, defaults);
  EXPECT_EQ(idsOf(RecentDevices::all(defaults)),
            (std::vector<std::string>{"D9", "D8", "D7", "D6", "D5", "D4", "D3", "D2"}));
}

TEST_F(RecentDevicesStore, AllSortsAndCapsWithoutRewriting) {
  std::vector<KnownDevice> stored;
  // The dates follow the number in the id, so the shuffled input must come back in descending
  // order. Of the eleven entries D2, D1 and D0 fall past the cap.
  for (int i : {3, 9, 1, 7, 0, 5, 8, 2, 6, 4}) stored.push_back({"D" + std::to_string(i), "iPad", at(1'000 + i), false});
  stored.push_back({"same", "iPad", at(1'005), false});  // ties keep their stored order: after D5
  std::string data = storeList(defaults, stored);
  EXPECT_EQ(idsOf(RecentDevices::all(defaults)),
            (std::vector<std::string>{"D9", "D8", "D7", "D6", "D5", "same", "D4", "D3"}));
  EXPECT_EQ(defaults.string(RecentDevices::defaultsKey), data);
}

TEST_F(RecentDevicesStore, RemoveRewritesEvenWhenNothingMatches) {
  std::vector<KnownDevice> stored;
  for (int i = 0; i < 10; ++i) stored.push_back({"D" + std::to_string(i), "iPad", at(1'000 + i), false});
  storeList(defaults, stored);
  // Nothing matches, yet the stored text changes: the ten entries, stored oldest first, are
  // written back sorted and cut to eight, which loses D1 and D0 for good.
  RecentDevices::remove("missing", defaults);
  auto rewritten = RecentDevices::decode(*defaults.string(RecentDevices::defaultsKey));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(idsOf(*rewritten), (std::vector<std::string>{"D9", "D8", "D7", "D6", "D5", "D4", "D3", "D2"}));

  RecentDevices::remove("D5", defaults);
  EXPECT_EQ(idsOf(RecentDevices::all(defaults)), (std::vector<std::string>{"D9", "D8", "D7", "D6", "D4", "D3", "D2"}));
}

TEST_F(RecentDevicesStore, UnreadableDataReadsEmptyUntilTheNextWriteReplacesIt) {
  const std::string broken = R"([{"id":"A","name":"n","lastSeen":1}])";
  defaults.set(RecentDevices::defaultsKey, broken);
  EXPECT_TRUE(RecentDevices::all(defaults).empty());
  EXPECT_EQ(defaults.string(RecentDevices::defaultsKey), broken);
  // Unreadable data counts as an empty list, so this write leaves B alone in the store.
  RecentDevices::touch("B", "iPad", true, defaults);
  EXPECT_EQ(idsOf(RecentDevices::all(defaults)), std::vector<std::string>{"B"});

  defaults.set(RecentDevices::defaultsKey, nlohmann::json::array());  // not the stored text form
  EXPECT_TRUE(RecentDevices::all(defaults).empty());
}

TEST_F(RecentDevicesStore, ConcurrentTouchesLoseNoEntry) {
  std::vector<std::thread> threads;
  // Four threads with two entries each give exactly eight, so the cap removes none. A missing id
  // would mean that one thread overwrote another's change between reading and writing.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2; ++i) RecentDevices::touch("T" + std::to_string(t) + "-" + std::to_string(i), "iPad", false, defaults);
    });
  }
  for (auto& thread : threads) thread.join();
  auto ids = idsOf(RecentDevices::all(defaults));
  // The threads interleave freely, so the order by date is not predictable and only the set of ids
  // is compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"T0-0", "T0-1", "T1-0", "T1-1", "T2-0", "T2-1", "T3-0", "T3-1"}));
}

TEST(RecentDevicesFile, SurvivesAReload) {
  test::TempDir dir;
  {
    // The inner block destroys this object before the file is opened again, so the second one must
    // get its data from disk.
    FileDefaults defaults(dir.file("defaults.json"));
    RecentDevices::touch("A", "Studio iPad", true, defaults);
  }
  FileDefaults reloaded(dir.file("defaults.json"));
  auto list = RecentDevices::all(reloaded);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Studio iPad");
  EXPECT_TRUE(list[0].usb);
}

}  // namespace
}  // namespace mirava
