#pragma once
// The secrets the process knows (the broker's password, the passwords of the
// addresses it was given), kept out of every diagnostic line whatever formed
// its text: ours, the HTTP client library's, a peer's words quoted back. See
// C-password-masking in docs/contract.md.
//
// A second net, behind the masking of addresses where a line is formed
// (scrape/address/password_masking.hpp, which names the passwords handed
// here and masks short ones this scrub leaves alone). The command line's
// messages, written before the log knows any secret, mask a rejected
// password flag themselves (options.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class SecretScrub {
 public:
  // A secret shorter than this is left wherever it appears: masking every
  // "pw" or "1" would mangle statuses and words, and the pattern of the
  // masks would give the secret away. The structural masking of addresses
  // covers such passwords where an address shows them.
  static constexpr std::size_t kShortestSecret = 4;

  SecretScrub() = default;
  // Each secret as its bytes are (a password percent-decoded); shorter ones
  // and repeats are dropped.
  explicit SecretScrub(const std::vector<std::string>& secrets);

  // `message` with every spelling of each secret replaced by "***"; nothing
  // when it holds none. A secret is found however a text may spell it: each
  // byte as itself, percent-escaped in either case of hexadecimal digit, or
  // as a quoted text escapes it (\", \\, \n, \x01 ...), and the secret
  // quoted whole. Where spellings touch or overlap, one "***" stands for all.
  std::optional<std::string> scrubbed(std::string_view message) const;

  bool empty() const { return secrets_.empty(); }

 private:
  struct Secret {
    std::string bytes;
    std::string quoted;  // as a quoted text shows it, without the quotes
  };
  std::vector<Secret> secrets_;
};

}  // namespace tavrin
