/*
 * Finds a whole token by testing each offset of the value in place, without splitting or copying
 * it.
 */
#include "endpoint/answer/header_tokens.hpp"

#include "text/ascii.hpp"

namespace tavrin {

namespace {

bool isTokenBoundary(char c) {
  return c == ' ' || c == ',' || c == '\t';
}

}  // namespace

bool hasToken(std::string_view value, std::string_view token) {
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
    // Both neighbours must be separators or the value's ends: "close" is not found in "closed" or
    // "x-close".
    if (at > 0 && !isTokenBoundary(value[at - 1])) continue;
    const std::size_t end = at + token.size();
    if (end != value.size() && !isTokenBoundary(value[end])) continue;
    if (equalsIgnoringAsciiCase(value.substr(at, token.size()), token)) return true;
  }
  return false;
}

}  // namespace tavrin
