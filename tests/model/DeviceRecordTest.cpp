/*
 * Checks the stored JSON form of remembered, blocked and declined devices, and the equality of
 * admission decisions. Reading is all or nothing: a missing optional member gets its default, but
 * one member of the wrong type makes fromJson return nothing for the whole record. Several checks
 * compare exact text, which works because nlohmann::json writes object members in sorted key
 * order.
 */
#include "model/DeviceRecord.h"

#include <gtest/gtest.h>

namespace mirava {
namespace {

using std::chrono::seconds;

const Date aDate{seconds{1700000000}};  // 2023-11-14T22:13:20Z

nlohmann::json parse(const char* text) { return nlohmann::json::parse(text); }

TEST(DeviceRecord, MinimalStoredRecordReadsWithDefaults) {
  // Only the four required members are present, so the checks below show the defaults for the
  // rest, among them autoReconnect being on.
  auto record = DeviceRecord::fromJson(
      parse(R"({"id":"A","name":"iPad","credential":"c0ffee","lastSeen":"2023-11-14T22:13:20Z"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "A");
  EXPECT_EQ(record->name, "iPad");
  EXPECT_EQ(record->credential, "c0ffee");
  EXPECT_EQ(record->lastSeen, aDate);
  EXPECT_EQ(record->model, std::nullopt);
  EXPECT_EQ(record->display, std::nullopt);
  EXPECT_EQ(record->system, std::nullopt);
  EXPECT_EQ(record->screen, ScreenSettings{});
  EXPECT_TRUE(record->autoReconnect);
}

TEST(DeviceRecord, WritingWithoutOptionalsGivesExactlySixMembers) {
  DeviceRecord record;
  record.id = "A";
  record.name = "iPad";
  record.credential = "c0ffee";
  // The extra 750 milliseconds must vanish in the text, which holds whole seconds.
  record.lastSeen = aDate + std::chrono::milliseconds(750);
  EXPECT_EQ(record.toJson().dump(),
            R"({"autoReconnect":true,"credential":"c0ffee","id":"A","lastSeen":"2023-11-14T22:13:20Z",)"
            R"("name":"iPad","screen":{"mode":"extend","quality":"sd"}})");
}

TEST(DeviceRecord, FullRecordRoundTripsAndKeepsAutoReconnectOff) {
  // Filled by position, so this list has to follow the declaration order of the fields;
  // autoReconnect is off because on is the default and would hide a lost member.
  DeviceRecord record{"8F3C2A51-6B1D-4E7A-9C0B-2D4E6F8A1B3C",
                      "Study iPad",
                      "iPad13,4",
                      std::string(64, 'a'),
                      aDate,
                      ReportedDisplay{2388, 1668, 2},
                      ScreenSettings{ScreenMode::mirror, ScreenQuality::hd, ScreenOrigin{-1194, 0},
                                     ScreenOrientation::portrait},
                      false,
                      "iPadOS 17.2"};
  auto stored = record.toJson();
  EXPECT_EQ(stored["autoReconnect"], false);
  // Goes through dump and parse, so the text form is tested and not just the JSON object in
  // memory.
  EXPECT_EQ(DeviceRecord::fromJson(nlohmann::json::parse(stored.dump())), record);
}

TEST(DeviceRecord, UnreadableMembersFailTheWholeRecord) {
  // The closing brace is left off so that each case can append members; the loop adds it.
  const char* base = R"({"id":"A","name":"iPad","credential":"c","lastSeen":"2023-11-14T22:13:20Z")";
  struct Case {
    const char* extra;
    bool readable;
  };
  // A null optional member reads like an absent one. Nothing is coerced: 0 does not pass for
  // false, and a display without its scale or a screen without its quality fails the record
  // instead of falling back to a default.
  const Case cases[] = {
      {"", true},
      {R"(,"model":null,"display":null,"screen":null,"autoReconnect":null,"system":null)", true},
      {R"(,"screen":{"mode":"mirror"})", false},
      {R"(,"screen":{"mode":"sideways","quality":"sd"})", false},
      {R"(,"display":{"width":2048,"height":1536})", false},
      {R"(,"autoReconnect":"yes")", false},
      {R"(,"autoReconnect":0)", false},
      {R"(,"model":42)", false},
      {R"(,"system":["iPadOS"])", false},
  };
  for (const auto& c : cases) {
    std::string text = std::string(base) + c.extra + "}";
    SCOPED_TRACE(text);
    EXPECT_EQ(DeviceRecord::fromJson(nlohmann::json::parse(text)).has_value(), c.readable);
  }

  // Each text breaks one requirement: a required member is missing or has the wrong type, the date
  // lacks its T and Z, or the root is an array.
  for (const char* text : {R"({"name":"iPad","credential":"c","lastSeen":"2023-11-14T22:13:20Z"})",
                           R"({"id":"A","name":"iPad","lastSeen":"2023-11-14T22:13:20Z"})",
                           R"({"id":"A","name":"iPad","credential":"c"})",
                           R"({"id":"A","name":"iPad","credential":"c","lastSeen":722000000})",
                           R"({"id":"A","name":"iPad","credential":"c","lastSeen":"2023-11-14 22:13:20"})",
                           R"({"id":7,"name":"iPad","credential":"c","lastSeen":"2023-11-14T22:13:20Z"})",
                           R"([])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DeviceRecord::fromJson(nlohmann::json::parse(text)));
  }
}

TEST(DeviceRecord, BlockedAndDeclinedFormsRequireEveryMember) {
  BlockedDevice blocked{"B", "Kid's iPad"};
  EXPECT_EQ(blocked.toJson().dump(), R"({"id":"B","name":"Kid's iPad"})");
  EXPECT_EQ(BlockedDevice::fromJson(blocked.toJson()), blocked);
  EXPECT_FALSE(BlockedDevice::fromJson(parse(R"({"id":"B"})")));

  DeclinedDevice declined{"D", "iPad", aDate};
  EXPECT_EQ(declined.toJson().dump(), R"({"id":"D","lastDeclinedAt":"2023-11-14T22:13:20Z","name":"iPad"})");
  EXPECT_EQ(DeclinedDevice::fromJson(declined.toJson()), declined);
  EXPECT_FALSE(DeclinedDevice::fromJson(parse(R"({"id":"D","name":"iPad"})")));
  // Null is no substitute for a required member, unlike for the optional members of DeviceRecord.
  EXPECT_FALSE(DeclinedDevice::fromJson(parse(R"({"id":"D","name":null,"lastDeclinedAt":"2023-11-14T22:13:20Z"})")));
}

TEST(Admission, EqualityGoesByCaseAndCode) {
  EXPECT_EQ(Admission::reject(RejectionCode::timeout), Admission::reject(RejectionCode::timeout));
  EXPECT_NE(Admission::reject(RejectionCode::timeout), Admission::reject(RejectionCode::declined));
  EXPECT_NE(Admission::reject(RejectionCode::timeout), Admission::needsApproval());
  EXPECT_NE(Admission::reject(RejectionCode::blocked), Admission::admit());
  EXPECT_EQ(Admission::admit(), Admission::admit());
  // Only a refusal carries a code; for the other two kinds rejection() is empty and must not be
  // dereferenced.
  EXPECT_EQ(Admission::reject(RejectionCode::full).rejection(), RejectionCode::full);
  EXPECT_EQ(Admission::needsApproval().rejection(), std::nullopt);
}

}  // namespace
}  // namespace mirava
