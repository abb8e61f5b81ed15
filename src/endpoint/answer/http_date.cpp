/*
 * Formats GMT dates of fixed width and keeps the current second's text per thread, so that
 * repeated calls skip the formatting.
 */
#include "endpoint/answer/http_date.hpp"

#include <algorithm>
#include <cstring>

#include "text/date_parts.hpp"

namespace tavrin {

std::string httpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm t{};
  gmtime_r(&when, &t);
  // Exactly 29 characters with no terminating NUL, hence the explicit length at the return.
  char out[29];
  std::memcpy(out, kDays[t.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  writeTwoDigits(out + 5, t.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, monthAbbreviation(t.tm_mon).data(), 3);
  out[11] = ' ';
  writeYear(out + 12, t);
  out[16] = ' ';
  writeTimeOfDay(out + 17, t);
  std::copy_n(" GMT", 4, out + 25);
  return std::string(out, sizeof out);
}

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    // Text first, then its second: if formatting throws, the next call tries again.
    cached = httpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace tavrin
