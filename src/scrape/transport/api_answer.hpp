#pragma once
// What one management API request brings back: the final answer read whole,
// or the failure that kept it from one.

#include <string>

#include "error.hpp"
#include "scrape/address/request_address.hpp"

namespace tavrin {

// The final answer of one request, read whole.
struct ApiAnswer {
  RequestAddress address;  // that gave it: the last of any redirects
  int status = 0;
  std::string body;  // decompressed
};

// Why a request brought no answer read whole, and how far it got.
struct FetchFailure : Error {
  enum Stage {
    SendFailed,      // "Get \"...\": cause"
    BodyFailed,      // the cause alone; the answer's head had come
    DeadlinePassed,  // "Get \"...\": gave up waiting ..."
  } stage = SendFailed;
  int status = 0;  // the answer's, when its body failed
};

using FetchOutcome = Result<ApiAnswer, FetchFailure>;

}  // namespace tavrin
