/*
 * Masks known secrets in a message by marking bytes first and building the result afterwards. The
 * constructor keeps each distinct secret that is long enough, both raw and quoted. For each of
 * them, scrubbed() tries the positions where a spelling can begin, follows it byte by byte through
 * spellingEnd(), then looks for the quoted form whole. The finds are marked in one map over the
 * unchanged message, so the order of the secrets does not matter and masking one cannot break up
 * another that overlaps it.
 */
#include "diag/secret_scrub.hpp"

#include <algorithm>

#include "text/hex.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// The byte two hexadecimal digits at text[at] and text[at + 1] write, or -1.
int hexByteAt(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return -1;
  const int high = hexDigitValue(text[at]);
  const int low = hexDigitValue(text[at + 1]);
  // "4f" gives 4 << 4 | 15 = 79. The -1 for a bad digit equals no unsigned byte, so callers
  // compare the result directly.
  return high < 0 || low < 0 ? -1 : high << 4 | low;
}

// Adds to `ends` where each spelling of `byte` that begins at text[at] ends:
// the byte itself, %HH, and the escapes of a quoted text (\", \\, \n, \xHH).
void spellingEnds(std::string_view text, std::size_t at, unsigned char byte,
                  std::vector<std::size_t>& ends) {
  if (at >= text.size()) return;
  const auto first = static_cast<unsigned char>(text[at]);
  if (first == byte) ends.push_back(at + 1);
  if (first == '%' && hexByteAt(text, at + 1) == byte) ends.push_back(at + 3);
  if (first != '\\' || at + 1 >= text.size()) return;
  const char kind = text[at + 1];
  if ((byte == '"' || byte == '\\') && kind == static_cast<char>(byte)) ends.push_back(at + 2);
  // The letters follow the codes 7 to 13 in order: '\n' is 10, so index 3, the 'n'.
  if (byte >= '\a' && byte <= '\r' && kind == "abtnvfr"[byte - '\a']) ends.push_back(at + 2);
  if (kind == 'x' && hexByteAt(text, at + 2) == byte) ends.push_back(at + 4);
}

// Where the longest spelling of `secret` that begins at text[at] ends; 0
// when none begins there. `current` and `next` are scratch space.
std::size_t spellingEnd(std::string_view text, std::size_t at, std::string_view secret,
                        std::vector<std::size_t>& current, std::vector<std::size_t>& next) {
  // Every possible end is followed at once, because a later byte may rule one out. For the secret
  // "%25x" in the text "%25x", the first byte may end at 1 (itself) or at 3 (as %25); only 1 leads
  // on to the '2'.
  current.assign(1, at);
  for (const char c : secret) {
    next.clear();
    for (const std::size_t from : current)
      spellingEnds(text, from, static_cast<unsigned char>(c), next);
    // 0 cannot be a real end: the secret is not empty, so a match ends past `at`.
    if (next.empty()) return 0;
    // Sorting puts the longest match last, and dropping repeats keeps the set small: two
    // backslashes sought in four give the ends 2, 3, 3, 4.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    current.swap(next);
  }
  return current.back();
}

}  // namespace

SecretScrub::SecretScrub(const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    const bool known = std::any_of(secrets_.begin(), secrets_.end(),
                                   [&](const Secret& s) { return s.bytes == secret; });
    if (known) continue;
    const std::string quoted = quoteText(secret);
    secrets_.push_back({secret, quoted.substr(1, quoted.size() - 2)});
  }
}

std::optional<std::string> SecretScrub::scrubbed(std::string_view message) const {
  std::vector<bool> masked;  // sized at the first spelling found
  auto mask = [&](std::size_t begin, std::size_t end) {
    if (masked.empty()) masked.resize(message.size());
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(begin),
              masked.begin() + static_cast<std::ptrdiff_t>(end), true);
  };
  std::vector<std::size_t> current, next;
  for (const Secret& secret : secrets_) {
    const char first = secret.bytes[0];
    for (std::size_t at = 0; at < message.size(); ++at) {
      const char c = message[at];
      if (c != first && c != '%' && c != '\\') continue;
      if (const std::size_t end = spellingEnd(message, at, secret.bytes, current, next)) {
        mask(at, end);
      }
    }
    if (secret.quoted == secret.bytes) continue;
    for (std::size_t at = message.find(secret.quoted); at != std::string_view::npos;
         at = message.find(secret.quoted, at + 1)) {
      mask(at, at + secret.quoted.size());
    }
  }
  if (masked.empty()) return std::nullopt;
  std::string out;
  out.reserve(message.size());
  for (std::size_t at = 0; at < message.size(); ++at) {
    if (!masked[at]) {
      out += message[at];
    } else if (at == 0 || !masked[at - 1]) {
      out += "***";
    }
  }
  return out;
}

}  // namespace tavrin
