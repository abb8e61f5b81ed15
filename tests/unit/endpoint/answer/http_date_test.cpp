// The Date of every framed answer.

#include "endpoint/answer/http_date.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace tavrin;

// The rows include the epoch itself, the last second of 1999 and the leap day of 2000.
TEST(HttpDate, ImfFixdateInGmt) {
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.when), c.text) << c.when;
}

// The clock is read before and after the call, because the second may change in between; a date
// from either reading passes.
TEST(HttpDate, CurrentDateIsNow) {
  const std::time_t before = std::time(nullptr);
  const std::string date(currentHttpDate());
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(date == httpDate(before) || date == httpDate(after)) << date;
}

}  // namespace
