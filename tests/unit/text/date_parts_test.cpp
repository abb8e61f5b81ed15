// The pieces of the service's date formats.

#include "text/date_parts.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tavrin {
namespace {

// Compares the month names, the two-digit fields, and the year and time writers with fixed texts.
// The writers fill character arrays owned by the caller, so each array starts out as dashes, and a
// position left unwritten shows up in the comparison.
TEST(DateParts, MonthAbbreviations) {
  const char* const expected[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int month = 0; month < 12; ++month) EXPECT_EQ(monthAbbreviation(month), expected[month]);
}

TEST(DateParts, TwoDigits) {
  const struct {
    int value;
    // Only the last two digits are written: 1994 gives "94", and 2000 gives "00" with its zero
    // kept.
    const char* written;
  } cases[] = {{0, "00"},  {7, "07"},    {10, "10"},  {59, "59"},
               {99, "99"}, {1994, "94"}, {2000, "00"}};
  for (const auto& c : cases) {
    char out[3] = "--";
    writeTwoDigits(out, c.value);
    EXPECT_STREQ(out, c.written) << c.value;
  }
}

TEST(DateParts, YearAndTimeOfDay) {
  const struct {
    int year, hour, minute, second;
    const char* year4;
    const char* time;
  } cases[] = {
      {1970, 0, 0, 0, "1970", "00:00:00"},
      {1994, 8, 49, 37, "1994", "08:49:37"},
      {2000, 23, 59, 59, "2000", "23:59:59"},
      {2038, 3, 14, 7, "2038", "03:14:07"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    // tm_year counts from 1900, so 1994 is stored as 94 and writeYear has to add the 1900 back.
    t.tm_year = c.year - 1900;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    char year[5] = "----";
    writeYear(year, t);
    EXPECT_STREQ(year, c.year4);
    char time[9] = "--------";
    writeTimeOfDay(time, t);
    EXPECT_STREQ(time, c.time);
  }
}

}  // namespace
}  // namespace tavrin
