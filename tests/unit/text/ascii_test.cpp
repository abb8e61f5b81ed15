// ASCII case and character classes, and trimming.

#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavrin {
namespace {

// Checks that letter case, character classes and trimming work on ASCII bytes alone, so parts of a
// UTF-8 character never count as letters. Expected classes are worked out from byte numbers over
// the whole range 0 to 255, while comparison and trimming go through tables of edge cases.
TEST(Ascii, CaseIsIgnoredForAsciiLettersOnly) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},           {"Content-Length", "content-length", true},
      {"HOST", "host", true},   {"chunked", "chunked", true},
      {"Host", "Hosts", false}, {"Host", "Hoss", false},
      {"[", "{", false},  // 0x5b and 0x7b: 32 apart, but not letters
      {"@", "`", false},        {"\xc3\x89", "\xc3\xa9", false},  // É and é: beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapping the arguments puts the longer text on either side, so "Host" against "Hosts" also
    // fails a loop bounded by one length alone.
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(lowerAscii('A'), 'a');
  EXPECT_EQ(lowerAscii('Z'), 'z');
  // '@' (0x40) and '[' (0x5b) are the neighbours of 'A' to 'Z', where a range that is off by one
  // would show.
  EXPECT_EQ(lowerAscii('@'), '@');
  EXPECT_EQ(lowerAscii('['), '[');
  EXPECT_EQ(lowerAscii('\xc3'), '\xc3');
}

TEST(Ascii, CharacterClasses) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    EXPECT_EQ(isAsciiDigit(c), digit) << b;
    EXPECT_EQ(isAsciiLetter(c), letter) << b;
    EXPECT_EQ(isAsciiAlphanumeric(c), digit || letter) << b;
    // The count constructor gives a one-byte string even for b == 0, where a C string would be
    // empty.
    EXPECT_EQ(containsAsciiControl(std::string(1, c)), b < 0x20 || b == 0x7f) << b;
  }
  EXPECT_FALSE(containsAsciiControl(""));
  EXPECT_FALSE(containsAsciiControl("/a b?\xc3\xa9~"));
  EXPECT_TRUE(containsAsciiControl("/a\tb"));
}

TEST(Ascii, TrimmedOfTheBlanksGiven) {
  const struct {
    std::string text, blanks, kept;
  } cases[] = {
      {" \t 2.5\t ", " \t", "2.5"}, {"a b", " ", "a b"}, {"\r\n", " \t", "\r\n"},
      {" \t\r\n", " \t\r\n", ""},   {"", " ", ""},       {"\vx\f", " \t\n\v\f\r", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text, c.blanks), c.kept) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace tavrin
