#include "scrape/plugin/plugin_setting.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "scrape/address/password_masking.hpp"
#include "scrape/address/request_address.hpp"
#include "scrape/plugin/plugin_answer.hpp"
#include "text/ascii.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kBlanks = " \t";

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the passwords of the value lie, [begin, end), in order. Each
// address is read from its start to the end of the value, across commas: a
// password that holds a comma, written unescaped, is masked whole, and no
// query of an earlier address stops the reading of a later one.
Spans passwordSpans(std::string_view value) {
  Spans spans;
  for (const std::string_view password : writtenPasswordsInList(value, ',')) {
    const auto begin = static_cast<std::size_t>(password.data() - value.data());
    spans.emplace_back(begin, begin + password.size());
  }
  return spans;
}

// `text` with each of `spans` (ordered by where they begin) shown as "***";
// spans that overlap become one.
std::string masked(std::string_view text, const Spans& spans) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= copied) continue;  // within one masked already
    if (begin >= copied) {
      out.append(text.substr(copied, begin - copied));
      out += "***";
    }
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// The parts of the value's password spans that lie in [from, to), counted
// from `from`; an empty password ("u:@h") where it stands.
Spans spansWithin(const Spans& spans, std::size_t from, std::size_t to) {
  Spans within;
  for (const auto& [begin, end] : spans) {
    if (begin == end ? begin < from || begin >= to : end <= from || begin >= to) continue;
    within.emplace_back(std::max(begin, from) - from, std::min(end, to) - from);
  }
  return within;
}

// Every place where `piece` stands in `text`, ignoring ASCII case, in one
// pass (Knuth-Morris-Pratt): a long address is searched in time linear in
// it whatever it repeats.
std::vector<std::size_t> placesOf(std::string_view piece, std::string_view text) {
  std::vector<std::size_t> places;
  if (piece.empty() || piece.size() > text.size()) return places;
  std::vector<std::size_t> border(piece.size(), 0);
  for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
    while (k > 0 && lowerAscii(piece[i]) != lowerAscii(piece[k])) k = border[k - 1];
    if (lowerAscii(piece[i]) == lowerAscii(piece[k])) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && lowerAscii(text[i]) != lowerAscii(piece[k])) k = border[k - 1];
    if (lowerAscii(text[i]) == lowerAscii(piece[k])) ++k;
    if (k == piece.size()) {
      places.push_back(i + 1 - piece.size());
      k = border[k - 1];
    }
  }
  return places;
}

// The reason an address cannot be read quotes pieces of it: a port, an
// escape, a character, the scheme (in lower case), or the whole address
// again (a request's parse error). The reading of the address alone keeps
// its own passwords out of them; a password that reaches into the address
// from a neighbour across a comma ("http://u:pass,word@h" holds the
// addresses "http://u:pass" and "word@h") it cannot see. When the address
// holds such bytes, each quoted piece is shown as "***" unless it stands in
// the address clear of every password byte of the value: one that overlaps
// them wherever it stands, or that does not stand in it as written.
std::string maskedReason(std::string_view reason, std::string_view address, const Spans& secrets) {
  // before[i]: how many of the address's first i bytes are password bytes.
  std::vector<std::size_t> before(address.size() + 1, 0);
  std::vector<bool> secret(address.size(), false);
  std::size_t marked = 0;  // spans nest: each byte is marked once
  for (const auto& [begin, end] : secrets) {
    for (std::size_t i = std::max(begin, marked); i < end; ++i) secret[i] = true;
    marked = std::max(marked, end);
  }
  for (std::size_t i = 0; i < address.size(); ++i) {
    before[i + 1] = before[i] + (secret[i] ? 1 : 0);
  }
  std::vector<bool> own(address.size(), false);
  for (const std::string_view password : writtenPasswords(address)) {
    const auto begin = static_cast<std::size_t>(password.data() - address.data());
    std::fill_n(own.begin() + static_cast<std::ptrdiff_t>(begin), password.size(), true);
  }
  bool foreign = false;
  for (std::size_t i = 0; i < address.size() && !foreign; ++i) foreign = secret[i] && !own[i];
  if (!foreign) return std::string(reason);

  auto clear = [&](std::string_view piece) {
    if (piece.empty()) return true;
    if (piece.find('\\') != std::string_view::npos) return false;  // escaped: not as written
    const std::vector<std::size_t> places = placesOf(piece, address);
    if (places.empty()) return false;
    return std::none_of(places.begin(), places.end(),
                        [&](std::size_t at) { return before[at + piece.size()] != before[at]; });
  };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t open = reason.find('"'); open != std::string_view::npos;
       open = reason.find('"', copied)) {
    std::size_t close = open + 1;
    while (close < reason.size() && reason[close] != '"') close += reason[close] == '\\' ? 2 : 1;
    if (close >= reason.size()) break;  // no closing quote: not a quoted piece
    const std::string_view piece = reason.substr(open + 1, close - open - 1);
    out.append(reason.substr(copied, open + 1 - copied));
    out += clear(piece) ? piece : "***";
    out += '"';
    copied = close + 1;
  }
  out.append(reason.substr(copied));
  return out;
}

// Why one address of the value cannot be a plugin's base address; nothing
// when it can.
std::optional<std::string> fault(std::string_view address, const RequestAddress& parsed) {
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return "unsupported protocol scheme " + quoteText(parsed.scheme);
  }
  if (parsed.host.empty()) return std::string("no host");
  if (address.find_first_of("?#") != std::string_view::npos) {
    return std::string("a base address has no query or fragment");
  }
  return std::nullopt;
}

// The line every scrape fails with: `address` lies in `value`. Its value,
// its address and its reason alike show every password of the value masked.
Error unreadable(std::string_view value, std::string_view address, std::string_view reason) {
  const Spans spans = passwordSpans(value);
  const auto from = static_cast<std::size_t>(address.data() - value.data());
  const Spans inAddress = spansWithin(spans, from, from + address.size());
  return Error{std::string(kPrometheusUrlVariable) + "=" + quoteText(masked(value, spans)) +
               ": address " + quoteText(masked(address, inAddress)) + ": " +
               maskedReason(reason, address, inAddress)};
}

}  // namespace

Result<ApiRequest> buildPluginRequest(std::string_view base) {
  Result<ApiRequest> request = buildGetRequest(std::string(base) + std::string(kPluginPath));
  if (!request) return request;
  request->accept = std::string(kPluginAccept);
  request->service = kPluginService;
  return request;
}

PluginSetting readPluginSetting(const char* raw) {
  PluginSetting setting;
  if (raw == nullptr) return setting;
  const std::string_view value(raw);
  if (equalsIgnoringAsciiCase(trimmed(value, kBlanks), kDiscoverPlugins)) {
    setting.discover = true;
    return setting;
  }
  std::string_view rest = value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view address = trimmed(rest.substr(0, comma), kBlanks);
    if (!address.empty()) {
      const Result<RequestAddress> parsed = parseAddressForReason(address);
      std::optional<std::string> why =
          parsed ? fault(address, *parsed) : std::optional<std::string>(parsed.error().text);
      std::string base(address);
      while (!why && base.ends_with('/')) base.pop_back();
      Result<ApiRequest> request = buildPluginRequest(base);
      if (!why && !request) why = request.error().text;
      if (why) {
        setting.plugins.clear();
        setting.unreadable = unreadable(value, address, *why);
        return setting;
      }
      if (parsed->hasUser) setBasicAuth(*request, parsed->username, parsed->password);
      setting.plugins.push_back(std::move(*request));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return setting;
}

std::string maskedPluginSetting(std::string_view value) {
  return masked(value, passwordSpans(value));
}

std::vector<std::string> passwordsInPluginSetting(std::string_view value) {
  // A password read from one address start may lie within one read from an
  // earlier start ("a:b,c:d@h" holds "b,c:d" and "d"); only the outer one is
  // named. The addresses of the inner ones have no "//" before their user
  // information, so the value cannot be read and shows them only masked in
  // its line; and naming each would copy most of a long value once per
  // address.
  std::vector<std::string> passwords;
  std::size_t namedTo = 0;  // where the last password named ends
  for (const std::string_view password : writtenPasswordsInList(value, ',')) {
    const auto end = static_cast<std::size_t>(password.data() - value.data()) + password.size();
    if (end <= namedTo) continue;
    namedTo = end;
    std::optional<std::string> decoded = percentDecoded(password);
    passwords.push_back(decoded ? std::move(*decoded) : std::string(password));
  }
  return passwords;
}

}  // namespace tavrin
