#pragma once
// Wall-clock instants as the device records keep them, and their two stored
// forms. Microseconds since 1970 cover years 1 to 9999, the distant past
// included, without overflow. Pure functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirava {

using Date = std::chrono::sys_time<std::chrono::microseconds>;

Date currentDate();

// 1 January of year 1, 00:00:00 UTC: the date of a record that never had one.
inline constexpr Date distantPast{std::chrono::seconds{-62135596800}};
// 31 December 9999, 23:59:59 UTC: the latest date the stored forms can hold.
inline constexpr Date distantFuture{std::chrono::seconds{253402300799}};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; the fraction of a second is dropped (toward
// the past), and a date outside years 1...9999 is clamped into them.
std::string iso8601(Date date);
// The same form with "Z" or a "+HH:MM"/"-HH:MM" offset, no fraction; nothing
// for any other text or an impossible calendar date.
std::optional<Date> parseIso8601(std::string_view text);

// Seconds since 1 January 2001 00:00:00 UTC, the older stored form of dates.
double referenceSeconds(Date date);
// Nothing for a number that is not finite or lies outside years 1...9999.
std::optional<Date> dateFromReferenceSeconds(double seconds);

}  // namespace mirava
