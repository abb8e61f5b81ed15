#include "scrape/plugin/plugin_setting.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "scrape/address/password_masking.hpp"
#include "scrape/address/request_address.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kBlanks = " \t";

// Where each address of the value begins: at its start and after each
// comma.
std::vector<std::size_t> addressStarts(std::string_view value) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ',') starts.push_back(i + 1);
  }
  return starts;
}

// A password of user information is read from each address's start to the
// end of the value, across commas: a password that holds a comma, written
// unescaped, is masked whole, and no query of an earlier address stops the
// reading of a later one.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view value) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::size_t start : addressStarts(value)) {
    for (const std::string_view password : writtenPasswords(value.substr(start))) {
      const auto begin = static_cast<std::size_t>(password.data() - value.data());
      spans.emplace_back(begin, begin + password.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  return spans;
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

Error unreadable(std::string_view value, std::string_view address, std::string_view reason) {
  return Error{std::string(kPrometheusUrlVariable) + "=" + quoteText(maskedPluginSetting(value)) +
               ": address " + quoteText(redactedAddressText(address)) + ": " + std::string(reason)};
}

}  // namespace

PluginSetting readPluginSetting(const char* raw) {
  PluginSetting setting;
  if (raw == nullptr) return setting;
  const std::string_view value(raw);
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
      Result<ApiRequest> request = buildGetRequest(base + std::string(kPluginPath));
      if (!why && !request) why = request.error().text;
      if (why) {
        setting.plugins.clear();
        setting.unreadable = unreadable(value, address, *why);
        return setting;
      }
      if (parsed->hasUser) setBasicAuth(*request, parsed->username, parsed->password);
      request->accept = std::string(kPluginAccept);
      request->service = "Prometheus plugin";
      setting.plugins.push_back(std::move(*request));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return setting;
}

std::string maskedPluginSetting(std::string_view value) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : passwordSpans(value)) {
    if (end <= copied) continue;  // within one masked already
    if (begin >= copied) {
      out.append(value.substr(copied, begin - copied));
      out += "***";
    }
    copied = end;
  }
  out.append(value.substr(copied));
  return out;
}

std::vector<std::string> passwordsInPluginSetting(std::string_view value) {
  std::vector<std::string> passwords;
  for (const std::size_t start : addressStarts(value)) {
    for (std::string& password : passwordsInAddress(value.substr(start))) {
      passwords.push_back(std::move(password));
    }
  }
  return passwords;
}

}  // namespace tavrin
