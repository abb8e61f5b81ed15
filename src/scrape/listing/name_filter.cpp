#include "scrape/listing/name_filter.hpp"

#include <utility>

#include "text/percent_encoding.hpp"

namespace tavrin {

namespace {

// One piece of the query, decoded; no value when the piece has no "=".
struct Parameter {
  std::string key;
  std::optional<std::string> value;
};

// "+" as a space and "%HH" as its byte; nothing for a "%" without two
// hexadecimal digits after it, which the broker refuses.
std::optional<std::string> decoded(std::string_view text) {
  return percentDecoded(text, true);
}

// The query's pieces in order; nothing when the broker cannot read it.
std::optional<std::vector<Parameter>> parameters(std::string_view query) {
  std::vector<Parameter> out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == 0) return std::nullopt;  // an empty key
      std::optional<std::string> key = decoded(piece.substr(0, eq));
      if (!key) return std::nullopt;
      Parameter parameter{std::move(*key), std::nullopt};
      if (eq != std::string_view::npos) {
        parameter.value = decoded(piece.substr(eq + 1));
        if (!parameter.value) return std::nullopt;
      }
      out.push_back(std::move(parameter));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

const Parameter* first(const std::vector<Parameter>& query, std::string_view key) {
  for (const Parameter& parameter : query) {
    if (parameter.key == key) return &parameter;
  }
  return nullptr;
}

}  // namespace

std::optional<NameFilter> NameFilter::fromQuery(std::string_view rawQuery) {
  const std::optional<std::vector<Parameter>> query = parameters(rawQuery);
  if (!query) return std::nullopt;
  for (const Parameter& parameter : *query) {
    if (parameter.key == "page" || parameter.key == "page_size") return std::nullopt;
  }
  if (const Parameter* regex = first(*query, "use_regex")) {
    if (!regex->value || *regex->value == "true") return std::nullopt;
  }
  const Parameter* name = first(*query, "name");
  if (name == nullptr) return NameFilter(std::string());
  if (!name->value) return std::nullopt;
  std::string lowered = *name->value;
  for (char& c : lowered) c = lowerLatin1(c);
  return NameFilter(std::move(lowered));
}

NameFilter::NameFilter(std::string lowered)
    : lowered_(std::move(lowered)), fallback_(lowered_.size() + 1, 0) {
  // Knuth, Morris and Pratt's table: no name costs more than one pass.
  for (std::size_t i = 1, k = 0; i < lowered_.size(); ++i) {
    while (k > 0 && lowered_[i] != lowered_[k]) k = fallback_[k];
    if (lowered_[i] == lowered_[k]) ++k;
    fallback_[i + 1] = k;
  }
}

bool NameFilter::matches(std::string_view name) const {
  if (lowered_.empty()) return true;
  std::size_t matched = 0;
  for (const char c : name) {
    const char b = lowerLatin1(c);
    while (matched > 0 && b != lowered_[matched]) matched = fallback_[matched];
    if (b == lowered_[matched]) ++matched;
    if (matched == lowered_.size()) return true;
  }
  return false;
}

}  // namespace tavrin
