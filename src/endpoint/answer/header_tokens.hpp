#pragma once
// Token lists in header values: "Connection: keep-alive, Upgrade",
// "Expect: 100-continue".

#include <string_view>

namespace tavrin {

// Whether `value`, a list separated by commas, spaces or tabs, holds `token`
// (ASCII case ignored).
bool hasToken(std::string_view value, std::string_view token);

}  // namespace tavrin
