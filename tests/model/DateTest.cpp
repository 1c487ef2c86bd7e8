/*
 * Checks the two text and number forms of a Date: ISO 8601 in UTC with whole seconds, and seconds
 * counted from 2001. Both are held to the range from distantPast to distantFuture, but writing
 * clamps a date outside it while reading refuses one.
 */
#include "model/Date.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirava {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

TEST(Date, Iso8601WritesUtcWholeSeconds) {
  struct Case {
    Date date;
    const char* text;
  };
  // Fractions round down, not towards zero: 999999 microseconds past :20 still prints :20, and one
  // microsecond before 1970 prints 23:59:59 of the day before.
  const Case cases[] = {
      {Date{seconds{0}}, "1970-01-01T00:00:00Z"},
      {Date{seconds{1700000000}} + microseconds{999999}, "2023-11-14T22:13:20Z"},
      {Date{seconds{951782400}}, "2000-02-29T00:00:00Z"},
      {Date{microseconds{-1}}, "1969-12-31T23:59:59Z"},
      {distantPast, "0001-01-01T00:00:00Z"},
      {distantFuture, "9999-12-31T23:59:59Z"},
      {distantPast - seconds{1}, "0001-01-01T00:00:00Z"},
      {Date{microseconds{std::numeric_limits<std::int64_t>::max()}}, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso8601(c.date), c.text);
  }
}

TEST(Date, ParseIso8601AcceptsOnlyInternetDateTimesWithoutFraction) {
  struct Case {
    const char* text;
    std::optional<Date> expected;
  };
  // Offsets are subtracted to reach UTC: 00:13:20+02:00 on the 15th is 22:13:20Z on the 14th. The
  // same step makes 0001-01-01T00:00:00+01:00 fall an hour before distantPast, so it is refused.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", Date{seconds{1700000000}}},
      {"2023-11-15T00:13:20+02:00", Date{seconds{1700000000}}},
      {"2023-11-14T21:13:20-01:00", Date{seconds{1700000000}}},
      {"0001-01-01T00:00:00Z", distantPast},
      {"2024-02-29T12:00:00Z", Date{seconds{1709208000}}},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20.5Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14t22:13:20z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"0000-12-31T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00+01:00", std::nullopt},
      {"2023-11-14T22:13:20+2:00", std::nullopt},
      {"+2023-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIso8601(c.text), c.expected);
  }
}

TEST(Date, ReferenceSecondsCountFrom2001) {
  EXPECT_EQ(referenceSeconds(Date{seconds{978307200}}), 0);
  EXPECT_EQ(dateFromReferenceSeconds(0), Date{seconds{978307200}});
  // 978307200 + 721692800 = 1700000000, and the remaining .25 becomes 250000 microseconds.
  EXPECT_EQ(dateFromReferenceSeconds(721692800.25), Date{seconds{1700000000}} + microseconds{250000});
  EXPECT_EQ(dateFromReferenceSeconds(referenceSeconds(distantPast)), distantPast);
  EXPECT_FALSE(dateFromReferenceSeconds(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(dateFromReferenceSeconds(std::numeric_limits<double>::quiet_NaN()));
  // Finite but far outside the range, so it has to be refused before any conversion to an integer
  // count could overflow.
  EXPECT_FALSE(dateFromReferenceSeconds(1e300));
  EXPECT_FALSE(dateFromReferenceSeconds(referenceSeconds(distantPast) - 1));
}

}  // namespace
}  // namespace mirava
