#pragma once
// Which proxy, if any, carries a request: decided from the usual proxy
// variables of the environment, read once per process.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "scrape/address/request_address.hpp"

namespace tavrin {

// Every variable a proxy address is read from, in each spelling.
inline constexpr std::array<const char*, 4> kProxyVariables = {"HTTPS_PROXY", "https_proxy",
                                                               "HTTP_PROXY", "http_proxy"};

// The variables as read: each the first non-empty of its upper- and
// lower-case spelling (REQUEST_METHOD has only the one).
struct ProxyEnvironment {
  std::string httpsProxy;     // HTTPS_PROXY, else https_proxy
  std::string httpProxy;      // HTTP_PROXY, else http_proxy
  std::string noProxy;        // NO_PROXY, else no_proxy
  std::string requestMethod;  // REQUEST_METHOD: set under CGI
  // The spellings the two proxies were read from, to name them in errors.
  std::string httpsProxyVariable = "HTTPS_PROXY";
  std::string httpProxyVariable = "HTTP_PROXY";

  static ProxyEnvironment fromProcess();
};

// A proxy value read as an address: one written "scheme://..." as it stands,
// which must then be http, https or socks5 with a host; any other as the
// host and port of an HTTP proxy. A port, when given, is a decimal number
// from 1 to 65535. Nothing for an empty value; the reason when the value
// names no proxy this client can use.
Result<std::optional<RequestAddress>> parseProxyValue(const std::string& value);

class ProxySettings {
 public:
  explicit ProxySettings(const ProxyEnvironment& environment);

  // True when a request to hostname:port goes without proxy: localhost,
  // loopback addresses and what NO_PROXY names.
  bool bypasses(const std::string& hostname, const std::string& port) const;

  const std::optional<RequestAddress>& httpsProxy() const { return httpsProxy_; }
  const std::optional<RequestAddress>& httpProxy() const { return httpProxy_; }
  // Why a proxy variable that is set names no usable proxy: "invalid proxy
  // setting HTTP_PROXY=\"...\": reason", its password masked. A request that
  // would go through that proxy fails with it.
  const std::optional<std::string>& invalidHttpsProxy() const { return invalidHttpsProxy_; }
  const std::optional<std::string>& invalidHttpProxy() const { return invalidHttpProxy_; }
  bool underCgi() const { return cgi_; }

 private:
  void addNoProxyEntry(const std::string& entry);

  struct IpEntry {
    std::array<unsigned char, 16> ip;
    std::string port;  // "" matches every port
  };
  struct RangeEntry {
    std::array<unsigned char, 16> network;
    int prefix;  // over the 16 bytes; IPv4 ranges count from bit 96
    bool v4;
  };
  struct NameEntry {
    std::string suffix;  // begins with "."
    std::string port;
    bool matchesItself;  // "example.com" also matches example.com itself
  };

  std::optional<RequestAddress> httpsProxy_;
  std::optional<RequestAddress> httpProxy_;
  std::optional<std::string> invalidHttpsProxy_;
  std::optional<std::string> invalidHttpProxy_;
  bool cgi_ = false;
  bool matchAll_ = false;
  std::vector<IpEntry> ips_;
  std::vector<RangeEntry> ranges_;
  std::vector<NameEntry> names_;
};

// The proxy of one request, or none: straight to the host. An error refuses
// the request, its text the cause.
using ProxyChoice = Result<std::optional<RequestAddress>>;

// The choice for one request to an http or https address. A request that
// needs the proxy of a variable that names none fails, rather than going
// straight to the host that the setting meant to keep it from.
ProxyChoice chooseProxy(const ProxySettings& settings, const RequestAddress& address);

// The proxy as libcurl takes it: "scheme://user:password@host:port", with the
// scheme's port filled in and socks5 resolving names at the proxy. Empty for
// a scheme no proxy speaks.
std::string proxyForCurl(const RequestAddress& proxy);

}  // namespace tavrin
