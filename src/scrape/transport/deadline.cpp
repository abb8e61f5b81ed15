/*
 * Words the message of a scrape that ran out of time, counting the wait from the scrape's arrival
 * and repeating the scraper's timeout as it was sent.
 */
#include "scrape/transport/deadline.hpp"

#include <cstdio>
#include <string_view>

namespace tavrin {

namespace {

// Seconds with at most three decimals and no trailing zeros: "0.5s", "12s".
std::string secondsText(std::chrono::microseconds time) {
  // Rounding comes before the split, so that a carry reaches the whole seconds: 1999.6 ms gives
  // "2s", and 1050 ms gives "1" and ".050", trimmed to "1.05s".
  const long long ms = std::chrono::round<std::chrono::milliseconds>(time).count();
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", rest);
    std::string_view f(fraction);
    text += f.substr(0, f.find_last_not_of('0') + 1);
  }
  return text + "s";
}

}  // namespace

std::string ScrapeDeadline::giveUpCause(Clock::time_point now, std::string_view service) const {
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - arrival);
  std::string cause = "gave up waiting for the ";
  cause.append(service);
  return cause + " after " + secondsText(waited) + " (scrape timeout " + timeout + "s)";
}

}  // namespace tavrin
