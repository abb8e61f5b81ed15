// The scraper's timeout header and how long a scrape may wait for the broker.

#include "scrape/scrape_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace tavrin;

using namespace std::chrono_literals;

TEST(ScrapeDeadline, TimeoutHeaderValues) {
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  struct {
    std::string value;
    std::optional<double> seconds;
  } cases[] = {
      {"10", 10},
      {"9.5", 9.5},
      {"0.25", 0.25},
      {" 10 ", 10},
      {"\t2.5\t", 2.5},
      {"010", 10},
      {"120", 120},
      {huge, 1e6},  // longer than any wait counts as about eleven days
      {"2000000", 1e6},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0", std::nullopt},
      {"0.0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"abc", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 0", std::nullopt},
      {"0x10", std::nullopt},
      {"10s", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    EXPECT_EQ(parseScrapeTimeout(c.value), c.seconds);
  }
  // A positive value too small for a double is still a positive timeout.
  const std::optional<double> small = parseScrapeTimeout(tiny);
  ASSERT_TRUE(small);
  EXPECT_GT(*small, 0);
  EXPECT_EQ(waitBudget(*small), 0us);
}

TEST(ScrapeDeadline, WaitBudget) {
  struct {
    double timeout;
    std::chrono::microseconds budget;
  } cases[] = {
      {10, 9s},                                   // a tenth of it
      {9.5, 8550ms},                              // a tenth of it
      {5, 4500ms},                                // half a second, the same as a tenth
      {2, 1500ms},                                // half a second
      {1, 500ms},    {0.6, 100ms}, {0.5, 250ms},  // nothing left: half of it
      {0.25, 125ms}, {120, 108s},  {1e6, 900000s}, {1e9, 900000s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(waitBudget(c.timeout), c.budget);
  }
}

TEST(ScrapeDeadline, FromTheRequestHeaders) {
  const auto arrival = ScrapeDeadline::Clock::now();
  auto withHeaders = [&](std::vector<std::pair<std::string, std::string>> headers) {
    IncomingRequest request;
    request.method = "GET";
    request.path = "/metrics";
    request.headers = std::move(headers);
    request.arrival = arrival;
    return request;
  };
  struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::chrono::microseconds> budget;
    std::string timeout;
  } cases[] = {
      {"none", {{"Accept", "text/plain"}}, std::nullopt, ""},
      {"as the scraper sends it",
       {{"Accept", "text/plain"}, {"X-Prometheus-Scrape-Timeout-Seconds", "10"}},
       9s,
       "10"},
      {"name in other letter case", {{"x-prometheus-scrape-timeout-seconds", " 1 "}}, 500ms, "1"},
      {"not a positive number", {{"X-Prometheus-Scrape-Timeout-Seconds", "0"}}, std::nullopt, ""},
      {"the first one decides",
       {{"X-Prometheus-Scrape-Timeout-Seconds", "2"}, {"X-Prometheus-Scrape-Timeout-Seconds", "9"}},
       1500ms,
       "2"},
      {"an invalid first one means none",
       {{"X-Prometheus-Scrape-Timeout-Seconds", "x"}, {"X-Prometheus-Scrape-Timeout-Seconds", "9"}},
       std::nullopt,
       ""},
      {"a similar name", {{"X-Prometheus-Scrape-Timeout", "10"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ScrapeDeadline> deadline = scrapeDeadline(withHeaders(c.headers));
    ASSERT_EQ(deadline.has_value(), c.budget.has_value());
    if (!deadline) continue;
    EXPECT_EQ(deadline->arrival, arrival);
    EXPECT_EQ(deadline->at - arrival, *c.budget);
    EXPECT_EQ(deadline->timeout, c.timeout);
  }
}

}  // namespace
