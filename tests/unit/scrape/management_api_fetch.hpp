#pragma once
// One management API request as a scrape makes it: build, authenticate, send.

#include <gtest/gtest.h>

#include <string>

#include "scrape/management_api.hpp"
#include "scrape/management_transport.hpp"

inline FetchOutcome fetch(const std::string& address, const std::string& username = "user",
                          const std::string& password = "kelvoq",
                          ManagementTransport* transport = nullptr) {
  BuildOutcome built = buildGetRequest(address);
  if (!built.request) {
    ADD_FAILURE() << "building failed: " << built.error->text;
    return {};
  }
  setBasicAuth(*built.request, username, password);
  return transport ? transport->get(*built.request) : ManagementClient{}.get(*built.request);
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
