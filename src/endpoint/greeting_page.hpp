#pragma once
// The greeting page, answered at every path but /metrics.

#include <string_view>

#include "endpoint/http_types.hpp"

inline constexpr std::string_view kVersion = "1.0";

void rootHandler(ResponseWriter& writer, const IncomingRequest& request);
