#include "scrape/plugin/sample_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace tavrin;

constexpr std::int64_t kMax = INT64_MAX;

// A consumer count is a whole number from 0 to 2^63-1 however the format
// spells it; every other number is a value of the format whose count is
// unknown; anything else is no value at all.
TEST(SampleValue, ValuesAndTheirCounts) {
  struct {
    std::string token;
    bool valid;
    std::optional<std::int64_t> count;
  } cases[] = {
      // Whole numbers in range, in every spelling.
      {"0", true, 0},
      {"2", true, 2},
      {"+2", true, 2},
      {"007", true, 7},
      {"-0", true, 0},
      {"-0.0e9", true, 0},
      {"0.000", true, 0},
      {"2.0", true, 2},
      {"2.", true, 2},
      {"2e0", true, 2},
      {"2E+0", true, 2},
      {"1e+06", true, 1000000},
      {"200e-2", true, 2},
      {".5e1", true, 5},
      {"0.0001e4", true, 1},
      {"0.00012e4", true, std::nullopt},
      {"9223372036854775807", true, kMax},
      {"9.223372036854775807e18", true, kMax},
      {"0009223372036854775807.000", true, kMax},
      {"922337203685477580700e-2", true, kMax},
      {"1e18", true, 1000000000000000000},
      // Numbers of the format that count nothing we can know.
      {"NaN", true, std::nullopt},
      {"nan", true, std::nullopt},
      {"+Inf", true, std::nullopt},
      {"-Inf", true, std::nullopt},
      {"inf", true, std::nullopt},
      {"+Infinity", true, std::nullopt},
      {"INFINITY", true, std::nullopt},
      {"1.5", true, std::nullopt},
      {"2.0000000000000001", true, std::nullopt},  // 2 as a double; not as written
      {"25e-1", true, std::nullopt},
      {".5", true, std::nullopt},
      {"-1", true, std::nullopt},
      {"-1e0", true, std::nullopt},
      {"-0.5", true, std::nullopt},
      {"9223372036854775808", true, std::nullopt},
      {"18446744073709551616", true, std::nullopt},
      {"1e19", true, std::nullopt},
      {"1e20", true, std::nullopt},
      {"1e400", true, std::nullopt},
      {"1e99999999999999999999999", true, std::nullopt},
      {"1e-99999999999999999999999", true, std::nullopt},
      {"0e99999999999999999999999", true, 0},
      {"10000000000000000000000e-5", true, 100000000000000000},
      // Not values of the format.
      {"", false, std::nullopt},
      {"+", false, std::nullopt},
      {".", false, std::nullopt},
      {"-.", false, std::nullopt},
      {"e5", false, std::nullopt},
      {"1e", false, std::nullopt},
      {"1e+", false, std::nullopt},
      {"1.2.3", false, std::nullopt},
      {"1..", false, std::nullopt},
      {"++1", false, std::nullopt},
      {"1-", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {"0x1p4", false, std::nullopt},
      {"1_000", false, std::nullopt},
      {"+NaN", false, std::nullopt},
      {"-nan", false, std::nullopt},
      {"nana", false, std::nullopt},
      {"infin", false, std::nullopt},
      {"Infinityy", false, std::nullopt},
      {"one", false, std::nullopt},
      {"1,5", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"1 ", false, std::nullopt},
      {"\xEF\xBC\x91", false, std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const SampleValue value = readSampleValue(c.token);
    EXPECT_EQ(value.valid, c.valid);
    EXPECT_EQ(value.count, c.count);
  }
}

TEST(SampleValue, Timestamps) {
  struct {
    std::string token;
    bool valid;
  } cases[] = {
      {"0", true},
      {"1700000000000", true},
      {"-1700000000000", true},
      {"+5", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"0000009223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"99999999999999999999", false},
      {"", false},
      {"-", false},
      {"1.5", false},
      {"1e3", false},
      {"NaN", false},
      {"12a", false},
      {"1_000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(isSampleTimestamp(c.token), c.valid);
  }
}

}  // namespace
