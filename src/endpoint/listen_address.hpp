#pragma once
// The listen address of the HTTP service: reading its forms (":9201",
// "1.2.3.4:80", "[::1]:80", "name:port", ":http", "" = ":http", port 0 or
// empty), resolving it, and opening the listening socket. Failures read as
// "listen tcp <address>: <step>: <cause>" or "listen tcp: address <text>:
// <what is wrong>".

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrin {

struct ListenTarget {
  // Every local address (no host given, or 0.0.0.0 or ::): one IPv6 socket
  // that also takes IPv4 connections where the system allows.
  bool everyAddress = true;
  boost::asio::ip::address address;  // the host's address
  unsigned short port = 0;
  // The resolved address in numeric form, host part empty when the listen
  // address names no host: ":9201", "127.0.0.1:9201", "[::1]:9201".
  std::string text;
};

// The TCP port for a port text: a decimal number (empty means 0), or a
// service name from the system's service table; the error names the cause
// ("address 99999: invalid port", "lookup tcp/nosuch: unknown port").
Result<unsigned short> lookupPort(std::string_view port);

// The error reads e.g. "listen tcp: address 9201: missing port in address".
Result<ListenTarget> resolveListenAddress(std::string_view address);

// Opens, with address reuse, binds and listens; the error reads e.g. "listen
// tcp :9201: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& context,
                                                    const ListenTarget& target);

// An endpoint as host:port, IPv6 hosts in brackets and IPv4-mapped IPv6
// addresses shown as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavrin
