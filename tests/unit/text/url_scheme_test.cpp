// The scheme an address begins with.

#include "text/url_scheme.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace tavrin {
namespace {

TEST(UrlScheme, ALetterThenSchemeCharactersUpToTheColon) {
  const struct {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {"http://h/", 4},
      {"HTTPS://h", 5},
      {"a+b-c.d9:x", 8},
      {"x:", 1},
      {"mailto:bob@h", 6},
      {"user:password@host:1", 4},  // reads as a scheme; its readers tell it apart
      {"", 0},
      {":x", 0},  // no scheme before the colon
      {"9p://h", 0},
      {"+a://h", 0},
      {"http", 0},  // no colon
      {"/a:b", 0},
      {"a b://h", 0},
      {"h%41://", 0},
      {"caf\xc3\xa9://", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(schemeLength(c.text), c.length) << c.text;
}

}  // namespace
}  // namespace tavrin
