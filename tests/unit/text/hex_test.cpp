// Hexadecimal digits: read, and written for a byte.

#include "text/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

// Checks hex in both directions: a character to its value, with -1 for a character that is no
// digit, and a byte to exactly two digits in the chosen letter case.
TEST(Hex, DigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10},    {'F', 15},
      {'g', -1}, {'G', -1},  {'/', -1}, {':', -1}, {'@', -1},    {'`', -1},
      {' ', -1}, {'\0', -1}, {'%', -1}, {'x', -1}, {'\xff', -1}, {'\xb0', -1},
  };
  // '\xb0' is '0' (0x30) with the top bit set, so a lookup that dropped that bit would wrongly
  // give 0.
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
}

TEST(Hex, ByteAsTwoDigits) {
  const struct {
    unsigned char byte;
    HexCase letters;
    std::string written;
  } cases[] = {
      {0x00, HexCase::Upper, "00"}, {0x2f, HexCase::Upper, "2F"}, {0xff, HexCase::Upper, "FF"},
      {0x0a, HexCase::Lower, "0a"}, {0xc3, HexCase::Lower, "c3"}, {0xff, HexCase::Lower, "ff"},
  };
  for (const auto& c : cases) {
    std::string out = "%";
    appendHexByte(out, c.byte, c.letters);
    EXPECT_EQ(out, "%" + c.written);
  }
}

}  // namespace
}  // namespace tavrin
