/*
 * Splits and joins "host:port" texts by looking only at colons and brackets: neither the host nor
 * the port is checked further, so a port may be empty or not a number.
 */
#include "text/host_port.hpp"

#include "text/concat.hpp"

namespace tavrin {

std::optional<HostPort> splitHostPort(std::string_view address, std::string_view* problem) {
  auto fail = [problem](std::string_view why) -> std::optional<HostPort> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  // Where the search for stray brackets starts, past the pair already accepted. For "[::1]:80" the
  // closing bracket is at 4, so '[' is sought from 1 and ']' from 5.
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  // A colon was found, so the address has a first byte.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]80" has no port.
    if (close + 1 != lastColon) {
      if (address[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    out.host = address.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = address.substr(0, lastColon);
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (address.find(']', noCloseFrom) != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = address.substr(lastColon + 1);
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return concat("[", host, "]:", port);
  return concat(host, ":", port);
}

// A host without a colon gets no brackets, and a '%' in it stays as it is.
std::string joinHostPortForAddress(std::string_view host, std::string_view port) {
  if (host.find(':') == std::string_view::npos) return joinHostPort(host, port);
  std::string escaped;
  escaped.reserve(host.size() + 2);
  for (const char c : host) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  return joinHostPort(escaped, port);
}

}  // namespace tavrin
