#pragma once
// One management API request as a scrape makes it: build, authenticate, send.

#include <gtest/gtest.h>

#include <string>

#include "scrape/api_request.hpp"
#include "scrape/management_transport.hpp"

inline FetchOutcome fetch(const std::string& address, const std::string& username = "user",
                          const std::string& password = "kelvoq",
                          ManagementTransport* transport = nullptr) {
  Result<ApiRequest> request = buildGetRequest(address);
  if (!request) {
    ADD_FAILURE() << "building failed: " << request.error().text;
    return {};
  }
  setBasicAuth(*request, username, password);
  return (transport ? *transport : ManagementTransport::process()).get(*request);
}

inline const char* stageName(FetchOutcome::Stage stage) {
  switch (stage) {
    case FetchOutcome::Answered: return "Answered";
    case FetchOutcome::SendFailed: return "SendFailed";
    case FetchOutcome::BodyFailed: return "BodyFailed";
    case FetchOutcome::DeadlinePassed: return "DeadlinePassed";
  }
  return "?";
}

inline std::string describe(const FetchOutcome& outcome) {
  return std::string(stageName(outcome.stage)) + " " + std::to_string(outcome.status) + " " +
         (outcome.error ? outcome.error->text : std::string("(no error)"));
}
