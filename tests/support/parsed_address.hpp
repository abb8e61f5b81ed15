#pragma once
// A management API address parsed for a test; the test fails when it does
// not parse.

#include <gtest/gtest.h>

#include <string>

#include "scrape/address/request_address.hpp"

namespace tavrin::testing_support {

inline RequestAddress parsedAddress(const std::string& text) {
  Result<RequestAddress> result = parseAddress(text);
  EXPECT_TRUE(result) << text << ": " << result.error().text;
  return result ? *result : RequestAddress{};
}

}  // namespace tavrin::testing_support
