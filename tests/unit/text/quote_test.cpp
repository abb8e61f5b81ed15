// Quoting a text for a diagnostic line or an error text.

#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(quoteText(c.text), c.quoted);
  }
}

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

}  // namespace
}  // namespace tavrin
