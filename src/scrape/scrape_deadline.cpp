#include "scrape/scrape_deadline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii.hpp"

namespace tavrin {

namespace {

// A longer timeout is taken as this one, which is as good as none and keeps
// every time point and libcurl's millisecond count in range.
constexpr double kLongestTimeout = 1e6;  // seconds: about 11.6 days

// The whitespace a header value may have around it.
constexpr std::string_view kValueBlanks = " \t";

// Digits, optionally followed by a point and more digits.
bool isPlainDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  if (i == 0) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  const std::size_t fraction = ++i;
  while (i < text.size() && isAsciiDigit(text[i])) ++i;
  return i > fraction && i == text.size();
}

}  // namespace

std::optional<double> parseScrapeTimeout(std::string_view value) {
  const std::string_view text = trimmed(value, kValueBlanks);
  if (!isPlainDecimal(text)) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error == std::errc::result_out_of_range) {
    // Beyond a double's range: huge when the whole part has a digit other
    // than 0, else a tiny fraction.
    const std::string_view whole = text.substr(0, text.find('.'));
    return whole.find_first_not_of('0') != std::string_view::npos
               ? kLongestTimeout
               : std::numeric_limits<double>::min();
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!(seconds > 0)) return std::nullopt;
  return std::min(seconds, kLongestTimeout);
}

std::chrono::microseconds waitBudget(double timeoutSeconds) {
  const double seconds = std::min(timeoutSeconds, kLongestTimeout);
  double budget = seconds - std::max(0.5, seconds / 10);
  if (budget <= 0) budget = seconds / 2;
  return std::chrono::microseconds(std::llround(budget * 1e6));
}

std::optional<ScrapeDeadline> scrapeDeadline(const IncomingRequest& request) {
  const ScrapeDeadline::Clock::time_point arrival = request.arrival;
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringAsciiCase(name, kScrapeTimeoutHeader)) continue;
    const std::optional<double> timeout = parseScrapeTimeout(value);
    if (!timeout) return std::nullopt;
    return ScrapeDeadline{arrival, arrival + waitBudget(*timeout),
                          std::string(trimmed(value, kValueBlanks))};
  }
  return std::nullopt;
}

}  // namespace tavrin
