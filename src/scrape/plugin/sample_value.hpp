#pragma once
// The value and the timestamp of a sample line in the Prometheus text format
// (version 0.0.4), read from their tokens.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// What a value token says.
struct SampleValue {
  // Whether the token is a value of the format: a decimal number ("2",
  // "-1.5", "1e+06", ".5", "7."), or NaN, Inf or Infinity in any letter case,
  // the infinities with an optional sign. Hexadecimal numbers and digits
  // grouped with "_" are not: they came to the number syntax the format
  // refers to after it was set down, and no writer of the format uses them.
  bool valid = false;
  // The number of things the value counts: set when the number is exactly a
  // whole number from 0 to 2^63-1, however it is written ("2", "2.0",
  // "2e0", "200e-2", "-0"). A number written with a fraction or exponent is
  // still exact: the digits are read, not rounded through a double, so
  // "9223372036854775807" is that number and "2.0000000000000001" is not a
  // whole number. Empty for NaN, the infinities, a fraction, a negative
  // number, and a number beyond the range.
  std::optional<std::int64_t> count;
};

SampleValue readSampleValue(std::string_view token);

// Whether `token` is a sample's timestamp: milliseconds as a signed 64-bit
// decimal integer, an optional sign and at least one digit.
bool isSampleTimestamp(std::string_view token);

}  // namespace tavrin
