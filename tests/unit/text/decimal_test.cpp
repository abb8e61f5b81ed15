// Integers written in decimal.

#include "text/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavrin {
namespace {

// "n=" and `value` appended in decimal.
template <class Integer>
std::string afterPrefix(Integer value) {
  std::string out = "n=";
  appendDecimal(out, value);
  return out;
}

TEST(Decimal, AppendsAfterWhatIsThere) {
  EXPECT_EQ(afterPrefix(0), "n=0");
  EXPECT_EQ(afterPrefix(-1), "n=-1");
  EXPECT_EQ(afterPrefix(42), "n=42");
  EXPECT_EQ(afterPrefix(std::numeric_limits<int>::min()), "n=-2147483648");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::int64_t>::min()), "n=-9223372036854775808");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::int64_t>::max()), "n=9223372036854775807");
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615");
  EXPECT_EQ(afterPrefix(static_cast<unsigned char>(255)), "n=255");
}

}  // namespace
}  // namespace tavrin
