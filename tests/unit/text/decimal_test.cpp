// Integers written in decimal.

#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {
namespace {

// "n=" and `value` appended in decimal.
template <class Integer>
std::string afterPrefix(Integer value) {
  std::string out = "n=";
  // The prefix is there to show that appendDecimal adds to the string and does not replace it.
  appendDecimal(out, value);
  return out;
}

TEST(Decimal, AppendsAfterWhatIsThere) {
  EXPECT_EQ(afterPrefix(0), "n=0");
  EXPECT_EQ(afterPrefix(-1), "n=-1");
  EXPECT_EQ(afterPrefix(42), "n=42");
  // The magnitude 2147483648 does not fit in an int, so negating the value before taking its
  // digits would overflow.
  EXPECT_EQ(afterPrefix(std::numeric_limits<int>::min()), "n=-2147483648");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::int64_t>::min()), "n=-9223372036854775808");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::int64_t>::max()), "n=9223372036854775807");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615");
  // An unsigned char has to come out as the number 255, not as one character with that code.
  EXPECT_EQ(afterPrefix(static_cast<unsigned char>(255)), "n=255");
}

TEST(Decimal, ReadsACountWrittenInDigitsAlone) {
  const struct {
    std::string_view text;
    // No value means refused, which differs from a count of 0. The limit shown is on digits:
    // 1000000000000000000 would fit a long long, yet its 19 digits are refused while 18 nines are
    // read.
    std::optional<long long> count;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"2048", 2048},
      {"999999999999999999", 999'999'999'999'999'999},
      {"1000000000000000000", std::nullopt},  // 19 digits
      {"", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(readDecimalCount(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace tavrin
