#include "scrape/plugin/sample_value.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "text/ascii.hpp"

namespace tavrin {

namespace {

// An exponent is read up to this size and held there. That changes no
// verdict: a larger one makes the number far too large, or leaves a fraction,
// for any count of digits short of this bound, which no body comes near.
constexpr std::int64_t kExponentBound = 1'000'000'000'000'000;

// The digits of a number as written: the integer part's, then the
// fraction's.
class Digits {
 public:
  Digits(std::string_view integer, std::string_view fraction)
      : integer_(integer), fraction_(fraction) {}
  std::size_t size() const { return integer_.size() + fraction_.size(); }
  char operator[](std::size_t i) const {
    return i < integer_.size() ? integer_[i] : fraction_[i - integer_.size()];
  }

 private:
  std::string_view integer_;
  std::string_view fraction_;
};

// The whole number digits × 10^(exponent - fraction digits) is, when it is
// one from 0 to 2^63-1.
std::optional<std::int64_t> exactCount(const Digits& digits, std::size_t fractionLength,
                                       std::int64_t exponent, bool negative) {
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  if (first == digits.size()) return 0;  // zero, with a minus sign or not
  if (negative) return std::nullopt;
  std::size_t end = digits.size();
  while (digits[end - 1] == '0') --end;
  // The significant digits, and the power of ten they are to be multiplied by.
  const auto significant = static_cast<std::int64_t>(end - first);
  const std::int64_t scale = exponent - static_cast<std::int64_t>(fractionLength) +
                             static_cast<std::int64_t>(digits.size() - end);
  if (scale < 0) return std::nullopt;                 // a fraction is left
  if (significant + scale > 19) return std::nullopt;  // 10^19 and more
  std::uint64_t value = 0;                            // below 10^19: fits
  for (std::size_t i = first; i < end; ++i) value = value * 10 + (digits[i] - '0');
  for (std::int64_t i = 0; i < scale; ++i) value *= 10;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::size_t digitsFrom(std::string_view token, std::size_t i) {
  while (i < token.size() && isAsciiDigit(token[i])) ++i;
  return i;
}

}  // namespace

SampleValue readSampleValue(std::string_view token) {
  SampleValue value;
  std::size_t i = 0;
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    i = 1;
  }
  const std::string_view unsignedPart = token.substr(i);
  if (equalsIgnoringAsciiCase(unsignedPart, "inf") ||
      equalsIgnoringAsciiCase(unsignedPart, "infinity") ||
      (i == 0 && equalsIgnoringAsciiCase(unsignedPart, "nan"))) {
    value.valid = true;
    return value;
  }

  const std::size_t integerEnd = digitsFrom(token, i);
  const std::string_view integer = token.substr(i, integerEnd - i);
  i = integerEnd;
  std::string_view fraction;
  if (i < token.size() && token[i] == '.') {
    const std::size_t fractionEnd = digitsFrom(token, i + 1);
    fraction = token.substr(i + 1, fractionEnd - i - 1);
    i = fractionEnd;
  }
  if (integer.empty() && fraction.empty()) return value;

  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
      negativeExponent = token[i] == '-';
      ++i;
    }
    const std::size_t exponentBegin = i;
    for (; i < token.size() && isAsciiDigit(token[i]); ++i)
      exponent = std::min(exponent * 10 + (token[i] - '0'), kExponentBound);
    if (i == exponentBegin) return value;
    if (negativeExponent) exponent = -exponent;
  }
  if (i != token.size()) return value;

  value.valid = true;
  value.count = exactCount(Digits(integer, fraction), fraction.size(), exponent, negative);
  return value;
}

bool isSampleTimestamp(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty() || digitsFrom(token, 0) != token.size()) return false;
  const std::size_t first = std::min(token.find_first_not_of('0'), token.size());
  const std::string_view significant = token.substr(first);
  // Digit strings of one length compare as their numbers do.
  if (significant.size() != 19) return significant.size() < 19;
  return significant <= (negative ? "9223372036854775808" : "9223372036854775807");
}

}  // namespace tavrin
