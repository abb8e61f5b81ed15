#pragma once
// One management API request as a scrape makes it: build, authenticate, send.

#include <gtest/gtest.h>

#include <string>

#include "diag/diagnostic_log.hpp"
#include "scrape/address/api_request.hpp"
#include "scrape/transport/management_transport.hpp"

// The transport of the requests that bring none of their own: one for the
// whole test program, with the process's proxy environment, as a scrape's;
// what its pool tells goes to standard error.
inline tavrin::ManagementTransport& sharedTransport() {
  static tavrin::DiagnosticLog log;
  static tavrin::ManagementTransport transport(log);
  return transport;
}

inline tavrin::FetchOutcome fetch(const std::string& address, const std::string& username = "user",
                                  const std::string& password = "kelvoq",
                                  tavrin::ManagementTransport* transport = nullptr) {
  tavrin::Result<tavrin::ApiRequest> request = tavrin::buildGetRequest(address);
  if (!request) {
    ADD_FAILURE() << "building failed: " << request.error().text;
    return tavrin::FetchFailure{{"not sent"}};
  }
  tavrin::setBasicAuth(*request, username, password);
  return (transport ? *transport : sharedTransport()).get(*request);
}

// How far a request got: its answer read whole, or the stage of its failure.
enum class Reached { Answered, SendFailed, BodyFailed, DeadlinePassed };

inline Reached reached(const tavrin::FetchOutcome& outcome) {
  if (outcome) return Reached::Answered;
  switch (outcome.error().stage) {
    case tavrin::FetchFailure::SendFailed:
      return Reached::SendFailed;
    case tavrin::FetchFailure::BodyFailed:
      return Reached::BodyFailed;
    case tavrin::FetchFailure::DeadlinePassed:
      return Reached::DeadlinePassed;
  }
  return Reached::SendFailed;
}

inline const char* stageName(Reached stage) {
  switch (stage) {
    case Reached::Answered:
      return "Answered";
    case Reached::SendFailed:
      return "SendFailed";
    case Reached::BodyFailed:
      return "BodyFailed";
    case Reached::DeadlinePassed:
      return "DeadlinePassed";
  }
  return "?";
}

inline std::string describe(const tavrin::FetchOutcome& outcome) {
  const int status = outcome ? outcome->status : outcome.error().status;
  return std::string(stageName(reached(outcome))) + " " + std::to_string(status) + " " +
         (outcome ? std::string("(no error)") : outcome.error().text);
}

// Checks that `outcome` failed in the sending, its text naming the GET of
// `address` and then `cause`: the whole cause, or its beginning when it ends
// in "..." (a cause worded by libcurl or the system, which name more);
// "..." alone stands for any cause. `what` names the case.
inline void expectSendFailure(const tavrin::FetchOutcome& outcome, const std::string& address,
                              const std::string& cause, const std::string& what) {
  EXPECT_EQ(reached(outcome), Reached::SendFailed) << what << ": " << describe(outcome);
  ASSERT_FALSE(outcome) << what;
  const std::string& text = outcome.error().text;
  const std::string start = "Get \"" + address + "\": ";
  EXPECT_EQ(text.substr(0, start.size()), start) << what;
  if (cause.ends_with("...")) {
    const std::string begins = start + cause.substr(0, cause.size() - 3);
    EXPECT_EQ(text.substr(0, begins.size()), begins) << what;
  } else {
    EXPECT_EQ(text, start + cause) << what;
  }
}
