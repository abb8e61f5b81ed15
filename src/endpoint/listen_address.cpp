/*
 * Turns the configured listen text into a listening TCP socket in two steps. resolveListenAddress
 * splits the text, gets the port from lookupPort and the address from a numeric parse or a name
 * lookup, and returns them as a ListenTarget. openListener then opens, configures, binds and
 * listens on that target, and uses its text in the error of a failing step. Nothing here is shared
 * between calls, and failures come back as Error values with the wording already complete.
 */
#include "endpoint/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <fstream>
#include <utility>

#include "text/ascii.hpp"
#include "text/concat.hpp"
#include "text/host_port.hpp"
#include "text/system_error_text.hpp"

namespace tavrin {

namespace {

std::string addressText(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  return address.to_string();
}

// Names that resolve even where the system's service table lacks them.
std::optional<unsigned short> wellKnownService(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned short> kServices[] = {
      {"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},         {"https", 443},
      {"imap2", 143}, {"imap3", 220}, {"imaps", 993}, {"pop3", 110},        {"pop3s", 995},
      {"smtp", 25},   {"ssh", 22},    {"telnet", 23}, {"submissions", 465},
  };
  // The match is exact, so the caller has to pass the name in lower case, as lookupPort does.
  for (const auto& [n, p] : kServices)
    if (n == name) return p;
  return std::nullopt;
}

// 0.0.0.0 or ::, which stand for every local address.
bool isAnyAddress(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == boost::asio::ip::address_v4::any();
  return address.to_v6() == boost::asio::ip::address_v6::any();
}

// Uses the kernel's own limit, cut to 65535: a setting of 4096 is used as it is, 1000000 becomes
// 65535. SOMAXCONN stands in when the file can't be read or holds no positive number.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (in >> value && value > 0) return value > 65535 ? 65535 : static_cast<int>(value);
  return SOMAXCONN;
}

}  // namespace

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return joinHostPort(addressText(endpoint.address()), std::to_string(endpoint.port()));
}

Result<unsigned short> lookupPort(std::string_view port) {
  if (port.empty()) return static_cast<unsigned short>(0);  // the system chooses
  std::string_view digits = port;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = true;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // Stops accumulating at 1,000,000 so that a long digit string can't overflow: the largest
    // value reached is 999,999 * 10 + 9 = 9,999,999, still far above 0xFFFF and so refused below.
    // The loop itself runs on, because a later non-digit makes the text a service name.
    if (value < 1'000'000) value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (numeric) {
    // "-0" passes as port 0, while "-1" and "65536" are refused.
    if ((negative && value != 0) || value > 0xFFFF) {
      return Error{"address " + std::string(port) + ": invalid port"};
    }
    return static_cast<unsigned short>(value);
  }
  // The lookups use the lower-case copy; the error below quotes the port as it was given.
  std::string name(port);
  for (char& c : name) c = lowerAscii(c);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr) {
    // s_port holds the port in network byte order inside an int, hence the narrowing to 16 bits
    // before the swap.
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  if (auto known = wellKnownService(name)) return *known;
  return Error{"lookup tcp/" + std::string(port) + ": unknown port"};
}

Result<ListenTarget> resolveListenAddress(std::string_view address) {
  // An empty address goes through the same path as ":http": no host, so every local address, and
  // the port from the service lookup.
  if (address.empty()) address = ":http";
  auto fail = [](const std::string& cause) { return Error{"listen tcp: " + cause}; };
  std::string_view problem;
  const std::optional<HostPort> split = splitHostPort(address, &problem);
  if (!split) return fail("address " + std::string(address) + ": " + std::string(problem));
  const Result<unsigned short> port = lookupPort(split->port);
  if (!port) return fail(port.error().text);
  ListenTarget t;
  t.port = *port;
  if (split->host.empty()) {
    t.everyAddress = true;
    t.address = boost::asio::ip::address_v6::any();
    t.text = concat(":", std::to_string(t.port));
    return t;
  }

  boost::system::error_code ec;
  boost::asio::ip::address numeric = boost::asio::ip::make_address(split->host, ec);
  // A host that doesn't parse as a numeric address is taken for a name and looked up.
  if (ec) {
    // A host name: its first IPv4 address if it has one, else its first.
    addrinfo hints{};
    hints.ai_family = 0;  // either family
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // No service is passed, so the results carry no port; t.port from lookupPort is the one used.
    const int rc = ::getaddrinfo(split->host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      std::string why = rc == EAI_NONAME
#ifdef EAI_NODATA
                                || rc == EAI_NODATA
#endif
                            ? std::string("no such host")
                            : lowerFirstLetter(::gai_strerror(rc));
      return fail("lookup " + split->host + ": " + why);
    }
    const addrinfo* chosen = nullptr;
    // The first IPv6 entry is only remembered, while the first IPv4 entry ends the search: a list
    // of IPv6, IPv6, IPv4 yields the third.
    for (const addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        chosen = a;
        break;
      }
      if (!chosen && a->ai_family == AF_INET6) chosen = a;
    }
    // `chosen` points into `list`, so the list is freed here on failure and otherwise only after
    // the address has been copied out.
    if (chosen == nullptr) {
      ::freeaddrinfo(list);
      return fail("lookup " + split->host + ": no suitable address found");
    }
    if (chosen->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
      numeric = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id names the interface of a link-local address; without it such an address can't
      // be bound.
      numeric = boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
    ::freeaddrinfo(list);
  }
  t.address = numeric;
  t.everyAddress = isAnyAddress(numeric);
  t.text = joinHostPort(addressText(numeric), std::to_string(t.port));
  return t;
}

Result<boost::asio::ip::tcp::acceptor> openListener(boost::asio::io_context& context,
                                                    const ListenTarget& target) {
  using boost::asio::ip::tcp;
  // The acceptor owns the socket, so each early return below closes it.
  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  // The cause in lower case, as the line's fixed wording has it
  // (docs/contract.md, C-listen-failure-line).
  auto fail = [&](const char* step) {
    // `ec` is captured by reference: the message describes the latest step, so `fail` has to be
    // called before another call overwrites it.
    return Error{"listen tcp " + target.text + ": " + step + ": " +
                 lowerFirstLetter(systemErrorText(ec.value()))};
  };

  tcp::endpoint endpoint(target.address, target.port);
  bool dualStack = false;
  if (target.everyAddress) {
    // One IPv6 socket for both families; IPv4 alone where IPv6 is missing.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      dualStack = true;
      endpoint = tcp::endpoint(boost::asio::ip::address_v6::any(), target.port);
    } else {
      ec.clear();
      endpoint = tcp::endpoint(boost::asio::ip::address_v4::any(), target.port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  // This option and v6_only have to be set before bind to have their effect on it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (dualStack) {
    // Set explicitly because the system's default may limit IPv6 sockets to IPv6 traffic.
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(listenBacklog(), ec);
  if (ec) return fail("listen");
  return acceptor;
}

}  // namespace tavrin
