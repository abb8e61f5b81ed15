// The one shape of an operation's outcome: a value or an Error.

#include "error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace tavrin;

Result<std::unique_ptr<int>> halve(int n) {
  if (n % 2 != 0) return Error{"odd: " + std::to_string(n)};
  return std::make_unique<int>(n / 2);
}

TEST(Result, HoldsTheValueOrTheError) {
  auto even = halve(8);
  ASSERT_TRUE(even);
  EXPECT_EQ(**even, 4);
  auto odd = halve(7);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "odd: 7");
  EXPECT_THROW(odd.value(), std::logic_error);
  Result<void> done;
  EXPECT_TRUE(done);
  Result<void> failed = Error{"no"};
  EXPECT_EQ(failed.error().text, "no");
}

}  // namespace
