#pragma once
// Text repair for the listing decoder: what the streaming parser hands over
// or refuses, made into the texts the listing keeps.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::detail {

// Stores `text` into `field`, every byte that is not part of well-formed
// UTF-8 replaced by U+FFFD.
void assignText(std::string& field, std::string_view text);

// The parser refuses a \u escape of a surrogate that is not one half of a
// pair, where the listing wants U+FFFD for it. Gives `body` with each such
// escape rewritten as \ufffd, or nothing when it holds none. The rewrite
// changes hexadecimal digits only, so every other fault stays where it was.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view body);

}  // namespace tavrin::detail
