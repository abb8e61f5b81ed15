// The request the scrape sends: the listing's address joined from the
// options, parsed, and its credentials.

#include "scrape/address/api_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tavrin;

TEST(MakeUri, JoinsThePiecesWithNothingEscaped) {
  EXPECT_EQ(makeUri("http://127.0.0.1:15672", "ecallmgr_fs_conferences_shared"),
            "http://127.0.0.1:15672/api/queues?page=1&name=ecallmgr_fs_conferences_shared");
  EXPECT_EQ(makeUri("http://h/", "q"), "http://h//api/queues?page=1&name=q");
  EXPECT_EQ(makeUri("", ""), "/api/queues?page=1&name=");
  EXPECT_EQ(makeUri(" x ", "a b&c=%41#\n"), " x /api/queues?page=1&name=a b&c=%41#\n");
  // A page of the re-read in pages of a given size.
  EXPECT_EQ(makeUri("http://h", "q", 3, 500), "http://h/api/queues?page=3&page_size=500&name=q");
  // Parameters of its own go before the filter, whose first "name" the broker
  // reads; without a page, the broker lists every queue unpaged.
  EXPECT_EQ(makeUri("http://h", "q+1", 2, 500, "disable_stats=true&columns=name"),
            "http://h/api/queues?page=2&page_size=500&disable_stats=true&columns=name&name=q%2B1");
  EXPECT_EQ(makeUri("http://h", "q", 1, 0, "x=1"), "http://h/api/queues?page=1&x=1&name=q");
  EXPECT_EQ(makeUri("http://h", "q", 0, 0, "disable_stats=true"),
            "http://h/api/queues?disable_stats=true&name=q");
  EXPECT_EQ(makeUri("http://h", "q", 0), "http://h/api/queues?name=q");
}

TEST(MakeUri, APlusInTheFilterIsWrittenAsItsEscape) {
  // The broker reads a raw + in the query as a space. Nothing else changes:
  // the space goes as %20 on the request line only, an escape the filter
  // holds goes as written, and a + in -url stays.
  struct {
    std::string consumer;
    std::string name;  // the value of name= in the address
  } cases[] = {
      {"tq+a", "tq%2Ba"},   {"+", "%2B"},       {"a++b", "a%2B%2Bb"},
      {"a b+c", "a b%2Bc"}, {"%2B+", "%2B%2B"}, {"a&b=c+d#e+f", "a&b=c%2Bd#e%2Bf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeUri("http://h", c.consumer), "http://h/api/queues?page=1&name=" + c.name)
        << c.consumer;
  }
  EXPECT_EQ(makeUri("http://h/a+b?x=1+2&", "q+", 2, 500),
            "http://h/a+b?x=1+2&/api/queues?page=2&page_size=500&name=q%2B");
}

TEST(BuildGetRequest, AcceptsWhatSendingRejectsLater) {
  // These parse; sending turns them down (see the send tests).
  for (const char* address : {"/api/queues?page=1&name=q", "localhost:15672/api/queues",
                              "ftp://h/api", "http:///api", "http://h/api#a\nb"}) {
    const Result<ApiRequest> outcome = buildGetRequest(address);
    EXPECT_TRUE(outcome) << address << ": " << outcome.error().text;
  }
}

TEST(BuildGetRequest, SetBasicAuthEncodesUserColonPassword) {
  Result<ApiRequest> request = buildGetRequest("http://h/api");
  ASSERT_TRUE(request);
  struct {
    std::string user, password, header;
  } cases[] = {
      {"user", "kelvoq", "Basic dXNlcjprZWx2b3E="},
      {"", "", "Basic Og=="},
      {"a", "", "Basic YTo="},
      {"ab", "", "Basic YWI6"},
      {"\xc3\xa9", "p:w\xff", "Basic w6k6cDp3/w=="},
      {"guest", "g>?~", "Basic Z3Vlc3Q6Zz4/fg=="},
  };
  for (const auto& c : cases) {
    setBasicAuth(*request, c.user, c.password);
    EXPECT_EQ(request->authorization, c.header) << c.user << ":" << c.password;
  }
}

}  // namespace
