#pragma once
// "host:port" as listen addresses, proxy exceptions, connection keys and
// addresses write it, an IPv6 host in square brackets: split apart, and
// joined again.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct HostPort {
  std::string host;  // without the brackets
  std::string port;  // as written; empty after a final colon
};

// Splits `address` at its last colon. Nothing when it holds no port or its
// brackets and colons do not fit together; `problem`, when given, then tells
// which: "missing port in address", "missing ']' in address", "too many
// colons in address", "unexpected '[' in address" or "unexpected ']' in
// address".
std::optional<HostPort> splitHostPort(std::string_view address,
                                      std::string_view* problem = nullptr);

// `host` and `port` joined by a colon, the host in square brackets when it
// holds a colon itself.
std::string joinHostPort(std::string_view host, std::string_view port);

// The same as the authority of an address writes it: within the brackets,
// the "%" before an IPv6 zone is written "%25" ("[fe80::1%25eth0]:80").
std::string joinHostPortForAddress(std::string_view host, std::string_view port);

}  // namespace tavrin
