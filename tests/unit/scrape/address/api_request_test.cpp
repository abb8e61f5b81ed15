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
