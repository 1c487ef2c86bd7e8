/*
 * Converts instants to and from two stored forms, ISO 8601 text and seconds since 2001, by plain
 * integer calendar arithmetic without the system's time zone data. Formatting clamps a date into
 * the supported range, splits it into days and seconds of the day, and turns the days into a civil
 * date. Parsing runs the other way but rejects what is out of range instead of clamping it.
 */
#include "model/Date.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace mirava {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr std::int64_t secondsPerDay = 86400;
// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t referenceEpoch = 978307200;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the end of its year; January and February
  // belong to the year before.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: May is 2 and
  // gives 61, the days of March and April.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For 2001-01-01 this gives 5 * 146097 + 306 - 719468 = 11323.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, undoing its steps in reverse order: era, year of era, day of year,
// then month and day.
constexpr Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on an era's final
  // day, 146096, which would otherwise land in year 400 instead of 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// Ties the arithmetic at compile time to the constants used for the distant past and the 2001
// epoch.
static_assert(daysFromCivil(1, 1, 1) * secondsPerDay == -62135596800);
static_assert(daysFromCivil(2001, 1, 1) * secondsPerDay == referenceEpoch);

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Reads exactly `count` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The length test lets callers ask for any position in a text of unknown length.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool separator(std::string_view text, std::size_t at, char expected) {
  return at < text.size() && text[at] == expected;
}

// The offset east of UTC in seconds, from "Z" or "+HH:MM"/"-HH:MM" ending the text.
std::optional<std::int64_t> zoneOffset(std::string_view zone) {
  if (zone == "Z") return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto hours = digits(zone, 1, 2);
  auto minutes = digits(zone, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds, and "-05:30" the negative of it.
  std::int64_t offset = (*hours * 60 + *minutes) * 60;
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

Date currentDate() { return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now()); }

std::string iso8601(Date date) {
  // Clamping keeps the year within four digits, so the text always has its fixed width and fits
  // the buffer.
  if (date < distantPast) date = distantPast;
  if (date > distantFuture) date = distantFuture;
  const std::int64_t total = std::chrono::floor<seconds>(date).time_since_epoch().count();
  std::int64_t days = total / secondsPerDay;
  std::int64_t rest = total % secondsPerDay;
  // Division truncates toward zero, so times before 1970 leave a negative rest. One second before
  // 1970 gives day 0 and rest -1, corrected to day -1 and 86399, that is 23:59:59.
  if (rest < 0) {
    rest += secondsPerDay;
    days -= 1;
  }
  const Civil civil = civilFromDays(days);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(civil.year), civil.month,
                civil.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

std::optional<Date> parseIso8601(std::string_view text) {
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!separator(text, 4, '-') || !separator(text, 7, '-') || !separator(text, 10, 'T') || !separator(text, 13, ':') ||
      !separator(text, 16, ':'))
    return std::nullopt;
  // The seconds were read at 17 and 18, so the text has at least 19 characters and substr cannot
  // throw.
  auto offset = zoneOffset(text.substr(19));
  if (!offset) return std::nullopt;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // Local time minus the offset is UTC: midnight at +08:00 is 16:00 UTC of the day before.
  const std::int64_t total = daysFromCivil(*year, *month, *day) * secondsPerDay + *hour * 3600 + *minute * 60 +
                             *second - *offset;
  Date date{seconds{total}};
  // The offset can push a valid local date over either end, such as 0001-01-01T00:00:00+01:00.
  if (date < distantPast || date > distantFuture) return std::nullopt;
  return date;
}

double referenceSeconds(Date date) {
  return static_cast<double>(date.time_since_epoch().count()) / 1e6 - static_cast<double>(referenceEpoch);
}

std::optional<Date> dateFromReferenceSeconds(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double sinceEpoch = value + static_cast<double>(referenceEpoch);
  const double lowest = static_cast<double>(distantPast.time_since_epoch().count()) / 1e6;
  // The extra second admits fractions within the last second of 9999, hence the >= below.
  const double highest = static_cast<double>(distantFuture.time_since_epoch().count()) / 1e6 + 1;
  // This must come before llround, whose result is unspecified when the value does not fit.
  if (sinceEpoch < lowest || sinceEpoch >= highest) return std::nullopt;
  return Date{microseconds{std::llround(sinceEpoch * 1e6)}};
}

}  // namespace mirava
