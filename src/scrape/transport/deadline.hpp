#pragma once
// The time a scrape stops waiting for the broker, as every request of the
// scrape honours it: no request starts once it has passed, and a transfer
// still under way then is stopped. How a scrape comes by it is the scrape's
// own affair (scrape/scrape_deadline.hpp).

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin {

struct ScrapeDeadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point arrival;  // when the scrape request arrived
  Clock::time_point at;       // when waiting for the broker ends
  std::string timeout;        // the scraper's timeout as it sent it: "10", "9.5"

  // Why the scrape ended at `now`, waiting for `service`: "gave up waiting
  // for the management API after 0.5s (scrape timeout 1s)".
  std::string giveUpCause(Clock::time_point now, std::string_view service = "management API") const;
};

}  // namespace tavrin
