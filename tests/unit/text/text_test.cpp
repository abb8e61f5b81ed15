// The text helpers every part of the service shares: quoting, UTF-8,
// ASCII case and classes, hexadecimal and decimal digits, date parts, host
// and port.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/date_parts.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"
#include "text/host_port.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace tavrin {
namespace {

using namespace std::string_literals;

TEST(QuoteText, EscapesWhatCannotBePrinted) {
  struct {
    std::string text, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain /?&=", "\"plain /?&=\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"\x01\x1f\x7f"s, "\"\\x01\\x1f\\x7f\""},
      {"nul\0"s, "\"nul\\x00\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x87", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x87\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", "\"\\u0085\\u00a0\\u2028\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) {
    // The text is taken by length, so the fourth byte of "nul\0" is quoted as \x00 and does not
    // end it.
    EXPECT_EQ(quoteText(c.text), c.quoted);
  }
}

// A broken sequence takes nothing with it: in e2 82 'z' the two bytes are escaped separately and
// the 'z' stays readable. The last three rows are well-formed, so each is escaped once as a whole
// code point: ee 80 80 is U+E000.
TEST(QuoteText, BytesThatAreNotWellFormedUtf8AreEscapedOneByOne) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong '/'
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
      {"a\xe2\x82", "\"a\\xe2\\x82\""},                  // cut off at the end
      {"\xe2\x82z", "\"\\xe2\\x82z\""},                  // cut off in the middle
      {"\xee\x80\x80", "\"\\ue000\""},                   // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},           // a tag character
      {"\xef\xbf\xbe", "\"\\ufffe\""},                   // a non-character
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted);
}

// The length is that of the first sequence only, so "ab" gives 1. Zero stands for empty or
// malformed input, and a NUL byte, being a valid character, gives 1. The rows come in pairs around
// the limits on the second byte: e0 needs at least a0, ed at most 9f, f0 at least 90 and f4 at
// most 8f.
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
  for (const auto& c : cases)
    EXPECT_EQ(utf8SequenceLength(c.text), c.length) << ::testing::PrintToString(c.text);
}

// The rows take the lowest and highest code point of each length. For e2 82 ac the payload bits
// are 2, 02 and 2c, and 0x2000 + 0x80 + 0x2c is 0x20ac.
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
    // The code point is only asked for once the text is known to be one whole well-formed
    // sequence; otherwise the test stops here.
    ASSERT_EQ(utf8SequenceLength(c.sequence), c.sequence.size());
    EXPECT_EQ(utf8CodePoint(c.sequence), c.point) << ::testing::PrintToString(c.sequence);
  }
}

// Setting bit 0x20 on both sides is not enough to compare: it would make '[' equal '{' and '@'
// equal '`'. É and é also differ by just that bit in their second byte, 0x89 against 0xa9, and
// must stay different.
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
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(lowerAscii('A'), 'a');
  EXPECT_EQ(lowerAscii('Z'), 'z');
  EXPECT_EQ(lowerAscii('@'), '@');
  EXPECT_EQ(lowerAscii('['), '[');
  EXPECT_EQ(lowerAscii('\xc3'), '\xc3');
}

TEST(Ascii, CharacterClasses) {
  // The counter is an int so that it can reach 256 and end the loop; an eight-bit one would wrap
  // round first.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    EXPECT_EQ(isAsciiDigit(c), digit) << b;
    EXPECT_EQ(isAsciiLetter(c), letter) << b;
    EXPECT_EQ(isAsciiAlphanumeric(c), digit || letter) << b;
    // Where char is signed, bytes from 0x80 up are negative, so a plain "less than 0x20" test
    // would wrongly report them as controls.
    EXPECT_EQ(containsAsciiControl(std::string(1, c)), b < 0x20 || b == 0x7f) << b;
  }
  EXPECT_FALSE(containsAsciiControl(""));
  EXPECT_FALSE(containsAsciiControl("/a b?\xc3\xa9~"));
  EXPECT_TRUE(containsAsciiControl("/a\tb"));
}

// The caller names the blanks, and nothing else is removed: "\r\n" survives when only space and
// tab are given. Blanks inside the text stay, and a text made up of blanks alone becomes empty.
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

// The refused characters include the direct neighbours of the digit ranges: '/' and ':' around '0'
// to '9', '@' and 'G' around 'A' to 'F', '`' and 'g' around 'a' to 'f'. The result -1 keeps them
// apart from '0', whose value is 0.
TEST(Hex, DigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15}, {'A', 10},    {'F', 15},
      {'g', -1}, {'G', -1},  {'/', -1}, {':', -1}, {'@', -1},    {'`', -1},
      {' ', -1}, {'\0', -1}, {'%', -1}, {'x', -1}, {'\xff', -1}, {'\xb0', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
}

// Small bytes keep their leading zero, so 0x0a gives "0a". The case setting affects only the
// digits above 9.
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
    // Starting from "%" shows that the digits go after existing text, as an escape needs.
    std::string out = "%";
    appendHexByte(out, c.byte, c.letters);
    EXPECT_EQ(out, "%" + c.written);
  }
}

TEST(PercentEncoding, EveryByteTheRuleRefuses) {
  const auto letters = [](unsigned char c) { return isAsciiLetter(static_cast<char>(c)); };
  // With a rule that keeps nothing, even a plain letter is escaped: 'a' is 0x61 and gives "%61".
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
    const std::string encoded = c.lettersOnly ? percentEncoded(c.text, letters, c.digits)
                                              : percentEncoded(c.text, nothing, c.digits);
    EXPECT_EQ(encoded, c.encoded) << ::testing::PrintToString(c.text);
  }
}

// An empty host or port is accepted as long as the colon is there, and the port is not checked to
// be a number: ":http" gives the port "http".
TEST(HostPort, SplitsAtTheLastColonWithBracketsAroundAnIpv6Host) {
  const struct {
    std::string address, host, port;
  } cases[] = {
      {"localhost:9201", "localhost", "9201"},
      {":http", "", "http"},
      {"h:", "h", ""},
      {":", "", ""},
      {"[::1]:80", "::1", "80"},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:0", "fe80::1%eth0", "0"},
  };
  for (const auto& c : cases) {
    std::string_view problem = "untouched";
    const std::optional<HostPort> split = splitHostPort(c.address, &problem);
    // The problem text is printed on failure to show why a row was refused.
    ASSERT_TRUE(split) << c.address << ": " << problem;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
    EXPECT_EQ(problem, "untouched") << c.address;
  }
}

// Brackets have to enclose the whole host and be followed directly by the port's colon, so
// "[::1]x:80" counts as having no port. Without brackets, "::1:80" has too many colons, since the
// end of the host would be ambiguous.
TEST(HostPort, AddressesThatDoNotSplitSayWhy) {
  const struct {
    std::string address, problem;
  } cases[] = {
      {"", "missing port in address"},
      {"9201", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1]:80:81", "too many colons in address"},
      {"::1:80", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"[a[b]:80", "unexpected '[' in address"},
      {"a]b:80", "unexpected ']' in address"},
      {"[a]:8]0", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so a reason left by the previous row cannot satisfy this one.
    std::string_view problem;
    EXPECT_FALSE(splitHostPort(c.address, &problem)) << c.address;
    EXPECT_EQ(problem, c.problem) << c.address;
    EXPECT_FALSE(splitHostPort(c.address)) << c.address;
  }
}

// Joining does not always restore the original spelling: "[]:80" splits into an empty host, and an
// empty host is joined without brackets.
TEST(HostPort, JoinsWithBracketsAroundAHostHoldingAColon) {
  EXPECT_EQ(joinHostPort("broker", "15672"), "broker:15672");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("", "9201"), ":9201");
  EXPECT_EQ(joinHostPort("h", ""), "h:");
}

// "n=" and `value` appended in decimal.
template <class Integer>
std::string afterPrefix(Integer value) {
  std::string out = "n=";
  // The template passes the value on in its own type, so each width and signedness reaches
  // appendDecimal unconverted.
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
  // This value is above the signed 64-bit maximum, so going through a signed type would print it
  // as negative.
  EXPECT_EQ(afterPrefix(std::numeric_limits<std::uint64_t>::max()), "n=18446744073709551615");
  EXPECT_EQ(afterPrefix(static_cast<unsigned char>(255)), "n=255");
}

TEST(DateParts, MonthAbbreviations) {
  const char* const expected[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 0, as in tm_mon, so 0 is "Jan" and 11 is "Dec".
  for (int month = 0; month < 12; ++month) EXPECT_EQ(monthAbbreviation(month), expected[month]);
}

TEST(DateParts, TwoDigits) {
  const struct {
    int value;
    const char* written;
  } cases[] = {{0, "00"},  {7, "07"},    {10, "10"},  {59, "59"},
               {99, "99"}, {1994, "94"}, {2000, "00"}};
  for (const auto& c : cases) {
    // Two places and a terminator: a third character written over the terminator would spoil the
    // comparison.
    char out[3] = "--";
    writeTwoDigits(out, c.value);
    EXPECT_STREQ(out, c.written) << c.value;
  }
}

TEST(DateParts, YearAndTimeOfDay) {
  const struct {
    int year, hour, minute, second;
    const char* year4;
    const char* time;
  } cases[] = {
      {1970, 0, 0, 0, "1970", "00:00:00"},
      {1994, 8, 49, 37, "1994", "08:49:37"},
      {2000, 23, 59, 59, "2000", "23:59:59"},
      {2038, 3, 14, 7, "2038", "03:14:07"},
  };
  for (const auto& c : cases) {
    // Value initialisation zeroes the fields not set below, so the writers never read
    // indeterminate values.
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    char year[5] = "----";
    writeYear(year, t);
    EXPECT_STREQ(year, c.year4);
    // "hh:mm:ss" takes eight characters, and the ninth holds the terminator that EXPECT_STREQ
    // relies on.
    char time[9] = "--------";
    writeTimeOfDay(time, t);
    EXPECT_STREQ(time, c.time);
  }
}

}  // namespace
}  // namespace tavrin
