#pragma once
// How long a scrape waits for the broker. A monitoring server tells each
// scrape how long it will wait for the answer, in the request header
// X-Prometheus-Scrape-Timeout-Seconds; the scrape stops waiting for the
// broker a little before that, so that it ends with an answer of its own
// instead of leaving a thread and a broker connection behind for as long as
// the broker keeps it waiting. Without the header there is no limit.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/request/incoming_request.hpp"
#include "scrape/transport/deadline.hpp"

namespace tavrin {

inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// The scraper's timeout in seconds from the header's value: a plain positive
// decimal ("10", "9.5", "0.25"), spaces around it allowed. Anything else
// (empty, zero, a sign, an exponent, "inf", "nan") gives nothing.
std::optional<double> parseScrapeTimeout(std::string_view value);

// How long a scrape with that timeout may wait for the broker: the timeout
// less half a second, or less a tenth of it when that is more; half the
// timeout when that leaves nothing (a timeout of half a second or less).
std::chrono::microseconds waitBudget(double timeoutSeconds);

// The deadline of a scrape request, counted from its arrival, from the first
// of its headers of that name (compared without regard to letter case);
// nothing without a valid one.
std::optional<ScrapeDeadline> scrapeDeadline(const IncomingRequest& request);

}  // namespace tavrin
