#include "scrape/environment/proxy_choice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "scrape/address/password_masking.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/host_port.hpp"
#include "text/percent_encoding.hpp"
#include "text/quote.hpp"
#include "text/url_scheme.hpp"

namespace tavrin {

namespace {

using Ip = std::array<unsigned char, 16>;

// The value of the first of the two variables that is set and not empty;
// `taken` names it.
std::string firstSet(const char* upper, const char* lower, std::string& taken) {
  for (const char* name : {upper, lower}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      taken = name;
      return value;
    }
  }
  return {};
}

std::string firstSet(const char* upper, const char* lower) {
  std::string taken;
  return firstSet(upper, lower, taken);
}

// An IPv4 address in dotted decimal or an IPv6 address, IPv4 held as
// ::ffff:a.b.c.d so that both spellings compare equal.
bool parseIp(const std::string& text, Ip& ip) {
  in_addr v4;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.fill(0);
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return true;
  }
  return false;
}

bool isV4(const Ip& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

bool samePrefix(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "address/bits" with bits in decimal and at most the address's width.
bool parseRange(const std::string& text, Ip& network, int& prefix, bool& v4) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return false;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  const std::string address = text.substr(0, slash);
  in_addr plain;
  const bool writtenAsV4 = ::inet_pton(AF_INET, address.c_str(), &plain) == 1;
  if (!parseIp(address, network)) return false;
  if (bits > (writtenAsV4 ? 32 : 128)) return false;
  v4 = isV4(network);
  // A range written in IPv6 form over IPv4-mapped addresses counts its bits
  // from the start of the 16 bytes.
  prefix = writtenAsV4 ? bits + 96 : (v4 ? std::max(bits, 96) : bits);
  return true;
}

std::string trimmedLower(std::string_view text) {
  std::string out(trimmed(text, " \t\n\v\f\r"));
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// User information in a proxy address: everything but the unreserved bytes
// escaped.
std::string userinfoEncoded(const std::string& text) {
  return percentEncoded(text, [](unsigned char c) {
    return isAsciiAlphanumeric(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

// A port of decimal digits (leading zeros allowed) naming 1 to 65535.
bool portInRange(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return false;
  const std::optional<long long> value = readDecimalCount(digits.substr(first));
  return value && *value <= 65535;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  ProxyEnvironment environment;
  // The four spellings of kProxyVariables: main keeps the passwords of all
  // of them out of every diagnostic line.
  environment.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy", environment.httpsProxyVariable);
  environment.httpProxy = firstSet("HTTP_PROXY", "http_proxy", environment.httpProxyVariable);
  environment.noProxy = firstSet("NO_PROXY", "no_proxy");
  // Under a CGI server HTTP_PROXY may come from a client's Proxy header, so it
  // is not trusted there: docs/contract.md, C-proxy-cgi.
  environment.requestMethod = firstSet("REQUEST_METHOD", nullptr);
  return environment;
}

Result<std::optional<RequestAddress>> parseProxyValue(const std::string& value) {
  if (value.empty()) return std::optional<RequestAddress>();
  // "scheme://": the value names its scheme.
  const std::size_t scheme = schemeLength(value);
  const bool namesScheme = scheme > 0 && value.compare(scheme, 3, "://") == 0;
  Result<RequestAddress> parsed = parseAddressForReason(namesScheme ? value : "http://" + value);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")
    return Error{"unsupported proxy scheme " + quoteText(parsed->scheme)};
  if (parsed->hostname().empty()) return Error{"no host in proxy address"};
  // A port that the HTTP client library cannot use is named here, in this
  // client's own line with the password masked, rather than in the
  // library's message, which quotes the proxy whole (see C-proxy-invalid).
  if (const std::string port = parsed->port(); !port.empty() && !portInRange(port))
    return Error{"invalid port " + quoteText(":" + port) + " after host"};
  return std::optional<RequestAddress>(std::move(*parsed));
}

namespace {

// One proxy variable read into the settings: its proxy, or the text of the
// error that a request needing it fails with.
void readProxy(const std::string& variable, const std::string& value,
               std::optional<RequestAddress>& proxy, std::optional<std::string>& invalid) {
  Result<std::optional<RequestAddress>> parsed = parseProxyValue(value);
  if (parsed) {
    proxy = std::move(*parsed);
    return;
  }
  invalid = "invalid proxy setting " + variable + "=" + quoteText(redactedAddressText(value)) +
            ": " + parsed.error().text;
}

}  // namespace

ProxySettings::ProxySettings(const ProxyEnvironment& environment)
    : cgi_(!environment.requestMethod.empty()) {
  readProxy(environment.httpsProxyVariable, environment.httpsProxy, httpsProxy_,
            invalidHttpsProxy_);
  readProxy(environment.httpProxyVariable, environment.httpProxy, httpProxy_, invalidHttpProxy_);
  std::string_view list = environment.noProxy;
  while (!matchAll_) {
    const std::size_t comma = list.find(',');
    addNoProxyEntry(trimmedLower(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
}

void ProxySettings::addNoProxyEntry(const std::string& entry) {
  if (entry.empty()) return;
  if (entry == "*") {
    matchAll_ = true;
    return;
  }
  RangeEntry range;
  if (parseRange(entry, range.network, range.prefix, range.v4)) {
    ranges_.push_back(range);
    return;
  }
  std::string host, port;
  if (std::optional<HostPort> split = splitHostPort(entry)) {
    if (split->host.empty()) return;  // ":80" names no host
    host = std::move(split->host);
    port = std::move(split->port);
  } else {
    host = entry;
  }
  IpEntry ip;
  if (parseIp(host, ip.ip)) {
    ip.port = port;
    ips_.push_back(std::move(ip));
    return;
  }
  if (host.empty()) return;
  if (host.substr(0, 2) == "*.") host.erase(0, 1);
  NameEntry name{host, port, false};
  if (host[0] != '.') {
    name.matchesItself = true;
    name.suffix = "." + host;
  }
  names_.push_back(std::move(name));
}

bool ProxySettings::bypasses(const std::string& hostname, const std::string& port) const {
  if (hostname == "localhost") return true;
  Ip ip;
  const bool isIp = parseIp(hostname, ip);
  if (isIp && isLoopback(ip)) return true;
  if (matchAll_) return true;
  const std::string host = trimmedLower(hostname);
  if (isIp) {
    for (const IpEntry& entry : ips_) {
      if (entry.ip == ip && (entry.port.empty() || entry.port == port)) return true;
    }
    for (const RangeEntry& range : ranges_) {
      if (range.v4 == isV4(ip) && samePrefix(range.network, ip, range.prefix)) return true;
    }
  }
  for (const NameEntry& name : names_) {
    const bool suffix =
        host.size() >= name.suffix.size() &&
        host.compare(host.size() - name.suffix.size(), std::string::npos, name.suffix) == 0;
    if ((suffix || (name.matchesItself && host == name.suffix.substr(1))) &&
        (name.port.empty() || name.port == port)) {
      return true;
    }
  }
  return false;
}

ProxyChoice chooseProxy(const ProxySettings& settings, const RequestAddress& address) {
  const std::optional<RequestAddress>* proxy = nullptr;
  const std::optional<std::string>* invalid = nullptr;
  if (address.scheme == "https") {
    proxy = &settings.httpsProxy();
    invalid = &settings.invalidHttpsProxy();
  } else if (address.scheme == "http") {
    proxy = &settings.httpProxy();
    invalid = &settings.invalidHttpProxy();
    if (*proxy && settings.underCgi()) {
      // Under CGI the variable may come from the client's "Proxy:" header.
      return Error{"refusing to use HTTP_PROXY value in CGI environment"};
    }
  }
  if (proxy == nullptr || (!*proxy && !*invalid)) return std::nullopt;
  if (settings.bypasses(address.hostname(), address.portOrDefault())) return std::nullopt;
  if (*invalid) return Error{**invalid};
  return *proxy;
}

std::string proxyForCurl(const RequestAddress& proxy) {
  std::string out;
  if (proxy.scheme == "http" || proxy.scheme == "https") {
    out = proxy.scheme;
  } else if (proxy.scheme == "socks5") {
    out = "socks5h";
  } else {
    return {};
  }
  out += "://";
  if (proxy.hasUser) {
    out += userinfoEncoded(proxy.username);
    if (proxy.hasPassword) {
      out += ':';
      out += userinfoEncoded(proxy.password);
    }
    out += '@';
  }
  out += joinHostPortForAddress(proxy.hostname(), proxy.portOrDefault());
  return out;
}

}  // namespace tavrin
