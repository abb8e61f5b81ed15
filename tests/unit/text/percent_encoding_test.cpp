// Percent-encoding by a rule of bytes kept.

#include "text/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/ascii.hpp"

namespace tavrin {
namespace {

using namespace std::string_literals;

// The rule is asked about bytes, not characters, so é, which is two bytes in UTF-8, becomes two
// escapes. "%" needs no special case here: the letters rule refuses it, giving "%25".
TEST(PercentEncoding, EveryByteTheRuleRefuses) {
  const auto letters = [](unsigned char c) { return isAsciiLetter(static_cast<char>(c)); };
  const auto nothing = [](unsigned char) { return false; };
  const struct {
    std::string text;
    bool lettersOnly;
    HexCase digits;
    std::string encoded;
  } cases[] = {
      {"", true, HexCase::Upper, ""},
      {"abc", true, HexCase::Upper, "abc"},
      {"a b/c", true, HexCase::Upper, "a%20b%2Fc"},
      {"\xc3\xa9", true, HexCase::Upper, "%C3%A9"},
      {"\xc3\xa9", true, HexCase::Lower, "%c3%a9"},
      {"%", true, HexCase::Upper, "%25"},
      {"a\0"s, false, HexCase::Upper, "%61%00"},
  };
  for (const auto& c : cases) {
    // The two lambdas have different types, so the choice is made between two finished strings.
    const std::string encoded = c.lettersOnly ? percentEncoded(c.text, letters, c.digits)
                                              : percentEncoded(c.text, nothing, c.digits);
    EXPECT_EQ(encoded, c.encoded) << ::testing::PrintToString(c.text);
  }
}

// One bad escape discards the whole result: "ok%zz" gives no value, not "ok". The empty text does
// decode, to an empty string. Decoding is a single pass, so in "%2541" the "%25" becomes "%" and
// the "41" after it is plain text. "+" is not turned into a space.
TEST(PercentEncoding, DecodesEveryEscapeOrNothing) {
  const struct {
    std::string text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"plain/+ text", "plain/+ text"},
      {"%41%2f%2F%00", "A//\0"s},
      {"%C3%a9", "\xc3\xa9"},
      {"%2541", "%41"},  // decoded once only
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
      {"ok%zz", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percentDecoded(c.text), c.decoded) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tavrin
