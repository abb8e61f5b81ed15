// Tokens in header values such as Connection and Expect.

#include "endpoint/answer/header_tokens.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavrin;

// "closed" and "x-close" contain the token but must not match, so a substring search would fail
// here. In "foo,close ,bar" the blank before the comma is not part of the token, and an empty
// value holds no token.
TEST(HeaderTokens, WholeTokensWithoutRegardToCase) {
  const struct {
    const char* value;
    const char* token;
    bool has;
  } tokens[] = {
      {"close", "close", true},
      {"Keep-Alive", "keep-alive", true},
      {"foo, CLOSE", "close", true},
      {"foo,close ,bar", "close", true},
      {"closed", "close", false},
      {"x-close", "close", false},
      {"100-continue", "100-continue", true},
      {"", "close", false},
      {"\t100-Continue", "100-continue", true},
  };
  for (const auto& t : tokens) EXPECT_EQ(hasToken(t.value, t.token), t.has) << t.value;
}

}  // namespace
