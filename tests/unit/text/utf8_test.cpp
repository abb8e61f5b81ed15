// Well-formed UTF-8: sequence lengths and code points.

#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

using namespace std::string_literals;

// Rejection covers more than wrong byte patterns. c0 80 and e0 9f bf are overlong, spelling a code
// point in more bytes than it needs, and ed a0 80 would be the surrogate U+D800. A sequence cut
// short gives 0, not the number of bytes present.
TEST(Utf8, SequenceLengthAcceptsOnlyWellFormedSequences) {
  const struct {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"ab", 1},
      {"\x00"s, 1},
      {"\x7f", 1},
      {"\x80", 0},  // a continuation byte alone
      {"\xbf", 0},
      {"\xc0\x80", 0},  // overlong
      {"\xc1\xbf", 0},
      {"\xc2\x80", 2},
      {"\xc3\xa9x", 2},
      {"\xdf\xbf", 2},
      {"\xc3", 0},  // cut off
      {"\xc3(", 0},
      {"\xe0\x9f\xbf", 0},  // overlong
      {"\xe0\xa0\x80", 3},
      {"\xe2\x82\xac", 3},
      {"\xe2\x82", 0},
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogates
      {"\xed\xbf\xbf", 0},
      {"\xef\xbf\xbf", 3},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xf0\x9f\x90", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xf8\x88\x80\x80\x80", 0},
      {"\xff", 0},
  };
  // PrintToString keeps a failure message readable for rows with NUL or malformed bytes.
  for (const auto& c : cases)
    EXPECT_EQ(utf8SequenceLength(c.text), c.length) << ::testing::PrintToString(c.text);
}

// Each continuation byte adds six bits: c3 a9 carries 3 and 0x29, and 3 * 64 + 0x29 is 0xe9.
TEST(Utf8, CodePointOfEachLength) {
  const struct {
    std::string sequence;
    char32_t point;
  } cases[] = {
      {"\x00"s, 0},
      {"A", 0x41},
      {"\x7f", 0x7f},
      {"\xc2\x80", 0x80},
      {"\xc3\xa9", 0xe9},
      {"\xdf\xbf", 0x7ff},
      {"\xe0\xa0\x80", 0x800},
      {"\xe2\x82\xac", 0x20ac},
      {"\xef\xbf\xbf", 0xffff},
      {"\xf0\x90\x80\x80", 0x10000},
      {"\xf0\x9f\x90\x87", 0x1f407},
      {"\xf4\x8f\xbf\xbf", 0x10ffff},
  };
  for (const auto& c : cases) {
    // Comparing with the full size also catches a row holding extra bytes after its sequence.
    ASSERT_EQ(utf8SequenceLength(c.sequence), c.sequence.size());
    EXPECT_EQ(utf8CodePoint(c.sequence), c.point) << ::testing::PrintToString(c.sequence);
  }
}

}  // namespace
}  // namespace tavrin
