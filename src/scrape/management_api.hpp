#pragma once
// One GET of the management API's queue listing, with Basic authentication,
// through a process-wide pool of connections.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// `url` + "/api/queues?page=1" + "&name=" + `consumer` (a space in the
// consumer travels as %20).
std::string makeUri(std::string_view url, std::string_view consumer);
// The same from the process options.
std::string makeUri();

struct ApiRequest;  // defined in management_api.cpp's companions

struct BuildOutcome {
  std::shared_ptr<ApiRequest> request;  // null on failure
  std::optional<Error> error;           // "parse \"...\": ..."
};

// GET with no body, never cancelled, no deadline.
BuildOutcome buildGetRequest(std::string_view address);

// Sets the Authorization header, replacing any earlier one.
void setBasicAuth(ApiRequest& request, std::string_view username, std::string_view password);

struct ScrapeDeadline;  // scrape_deadline.hpp

// The answer of one request, read whole.
struct FetchOutcome {
  enum Stage {
    Answered,        // status and the whole (decompressed) body
    SendFailed,      // error: "Get \"...\": cause"
    BodyFailed,      // error: the cause alone
    DeadlinePassed,  // error: "Get \"...\": gave up waiting ..."
  } stage = SendFailed;
  int status = 0;
  std::string body;
  std::optional<Error> error;
};

// A client of one scrape. It has no state of its own: every client sends
// through the one process-wide transport (pool, proxy settings, trust store).
class ManagementClient {
 public:
  // With a deadline, the request and its redirects stop when it passes.
  FetchOutcome get(const ApiRequest& request, const ScrapeDeadline* deadline = nullptr);
};
