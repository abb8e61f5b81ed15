#pragma once
// The pieces the service's three date formats share (the HTTP date, the
// diagnostic line header and the system-log timestamp): English month
// abbreviations whatever the locale, fields of two digits, the four-digit
// year and the time of day.

#include <array>
#include <cstddef>
#include <ctime>
#include <string_view>

namespace tavrin {

inline constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Jan" for 0 to "Dec" for 11, as std::tm counts months; always three
// letters. `month` must lie in 0..11.
constexpr std::string_view monthAbbreviation(int month) {
  return kMonthAbbreviations[static_cast<std::size_t>(month)];
}

// Writes the last two decimal digits of `value` (0 or more) at `out[0]` and
// `out[1]`: 7 gives "07", 1994 gives "94".
constexpr void writeTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Writes the year of `t` in four digits at `out[0]` to `out[3]`.
constexpr void writeYear(char* out, const std::tm& t) {
  const int year = t.tm_year + 1900;
  writeTwoDigits(out, year / 100);
  writeTwoDigits(out + 2, year % 100);
}

// Writes the time of day of `t`, "hh:mm:ss", at `out[0]` to `out[7]`.
constexpr void writeTimeOfDay(char* out, const std::tm& t) {
  writeTwoDigits(out, t.tm_hour);
  out[2] = ':';
  writeTwoDigits(out + 3, t.tm_min);
  out[5] = ':';
  writeTwoDigits(out + 6, t.tm_sec);
}

}  // namespace tavrin
