// The proxy choice: arbitrary proxy variables and request hosts must give a
// defined answer, and the exception list must keep its rules whatever else
// it holds: localhost and loopback addresses never go through a proxy, "*"
// exempts every host, an added entry never takes an exemption away, letter
// case of the host plays no part, and a name, an address, a range or a port
// that the list names is exempt exactly as far as the rules say.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scrape/environment/proxy_choice.hpp"

namespace {

using namespace tavrin;

// Prints the broken rule with the list, host and port that broke it, then aborts. The fuzzer
// treats the abort as a crash and keeps the input, so a check that fails must end here and not
// return.
[[noreturn]] void finding(const char* what, const std::string& list, const std::string& host,
                          const std::string& port) {
  std::fprintf(stderr, "proxy choice breaks a rule: %s\nNO_PROXY=%s host=%s port=%s\n", what,
               list.c_str(), host.c_str(), port.c_str());
  std::abort();
}

// Builds fresh settings with only the exception list filled in, so the answer depends on the three
// arguments alone and not on the proxy values of the current input.
bool exempt(const std::string& list, const std::string& host, const std::string& port) {
  ProxyEnvironment environment;
  environment.noProxy = list;
  return ProxySettings(environment).bypasses(host, port);
}

// Changes ASCII letters only and ignores the locale, so bytes above 0x7f in a fuzzed host stay as
// they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Whether some comma-separated entry of the list is "*" once trimmed.
bool listsStar(const std::string& list) {
  std::size_t from = 0;
  // Runs at least once, so an empty list is read as one empty entry. For "a, * " the entries are
  // "a" and " * ", and the second trims to "*".
  for (;;) {
    const std::size_t comma = list.find(',', from);
    std::string entry =
        list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const std::size_t b = entry.find_first_not_of(" \t\n\v\f\r");
    const std::size_t e = entry.find_last_not_of(" \t\n\v\f\r");
    // A blank entry leaves b at npos, and substr(npos) would throw, so b is tested first.
    if (b != std::string::npos && entry.substr(b, e - b + 1) == "*") return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

// A host name that cannot be read as an IP address: labels of letters,
// digits and hyphens, the last one holding a letter.
std::string hostName(FuzzedDataProvider& in) {
  // 64 characters, matching the index range 0 to 63 used below; a change to this set must change
  // that range too.
  static constexpr char kChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
  std::string name;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 20);
  for (std::size_t i = 0; i < length; ++i) name += kChars[in.ConsumeIntegralInRange<int>(0, 63)];
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  // The dot makes the ending a label of its own: "ab" becomes "ab.z" plus a letter, and an empty
  // name becomes just the two letters.
  if (!name.empty() && name.back() != '.') name += '.';
  return name + "z" + static_cast<char>('a' + in.ConsumeIntegralInRange<int>(0, 25));
}

std::string portText(FuzzedDataProvider& in) {
  return std::to_string(in.ConsumeIntegralInRange<unsigned>(1, 65535));
}

// Gives a port that differs from the argument: "443" yields "8080", and "8080" yields "8081".
std::string otherPort(const std::string& port) {
  return port == "8080" ? "8081" : "8080";
}

// For IPv4 only the first four bytes are read. The buffer holds the longest IPv6 text with its
// terminator, so the conversion has room for either family.
std::string ipText(const std::array<unsigned char, 16>& bytes, bool v4) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// Recognises ::ffff:a.b.c.d, ten zero bytes followed by two 0xff. The address checks leave these
// out, as they are IPv4 addresses in IPv6 form.
bool isMappedV4(const std::array<unsigned char, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Loopback is exempt without any entry, so each check that expects "not exempt" has to rule these
// addresses out first.
bool isLoopback(const std::array<unsigned char, 16>& b, bool v4) {
  if (v4) return b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// The name rules, each checked against a list holding the one entry.
void checkNameEntry(FuzzedDataProvider& in) {
  const std::string name = hostName(in);
  const std::string port = portText(in);
  const std::string sub = "x." + name;
  // Ends in the same text as the name but with no dot before it: "xab.zq" against "ab.zq".
  // hostName strips leading dots because with one this would be a real subdomain.
  const std::string lookalike = "x" + name;
  if (lower(name) == "localhost" || lower(sub) == "localhost") return;

  if (!exempt(name, name, port)) finding("a name does not exempt itself", name, name, port);
  if (!exempt(name, sub, port)) finding("a name does not exempt its subdomain", name, sub, port);
  if (exempt(name, lookalike, port)) finding("a name exempts a longer name", name, lookalike, port);
  // Both spellings must cover subdomains only, unlike the bare name, which covers itself as well.
  for (const std::string& entry : {"." + name, "*." + name}) {
    if (exempt(entry, name, port))
      finding("a subdomain entry exempts the name itself", entry, name, port);
    if (!exempt(entry, sub, port))
      finding("a subdomain entry does not exempt a subdomain", entry, sub, port);
  }
  const std::string withPort = name + ":" + port;
  if (!exempt(withPort, name, port))
    finding("a name with its port is not exempt", withPort, name, port);
  if (!exempt(withPort, sub, port))
    finding("a subdomain with the port is not exempt", withPort, sub, port);
  if (exempt(withPort, name, otherPort(port)))
    finding("a name with a port exempts another port", withPort, name, otherPort(port));
  if (!exempt(" " + upper(name) + " ", name, port))
    finding("an entry is not trimmed and lower-cased", " " + upper(name) + " ", name, port);
}

// The address and range rules, each checked against a list holding the one
// entry.
void checkAddressEntry(FuzzedDataProvider& in) {
  const bool v4 = in.ConsumeBool();
  // Zeroed so that an IPv4 address, which fills four bytes, leaves the rest defined.
  std::array<unsigned char, 16> address{};
  const std::size_t width = v4 ? 4 : 16;
  for (std::size_t i = 0; i < width; ++i) address[i] = in.ConsumeIntegral<unsigned char>();
  if (!v4 && isMappedV4(address)) return;
  const std::string text = ipText(address, v4);
  const std::string port = portText(in);

  if (!exempt(text, text, port)) finding("an address does not exempt itself", text, text, port);
  // IPv6 needs the brackets, since its own colons would otherwise run into the one before the
  // port.
  const std::string withPort = v4 ? text + ":" + port : "[" + text + "]:" + port;
  if (!exempt(withPort, text, port))
    finding("an address with its port is not exempt", withPort, text, port);
  if (!isLoopback(address, v4) && exempt(withPort, text, otherPort(port)))
    finding("an address with a port exempts another port", withPort, text, otherPort(port));

  const int bits = in.ConsumeIntegralInRange<int>(0, static_cast<int>(width * 8));
  const std::string range = text + "/" + std::to_string(bits);
  std::array<unsigned char, 16> inside = address;
  // Bits count from the most significant one. With 20 prefix bits, bit 20 lies in byte 2 under
  // mask 0x08. Flipping bits from here on leaves the prefix alone, so the result stays in the
  // range.
  for (std::size_t bit = static_cast<std::size_t>(bits); bit < width * 8; ++bit) {
    if (in.ConsumeBool()) inside[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
  }
  if (v4 || !isMappedV4(inside)) {
    const std::string insideText = ipText(inside, v4);
    if (!exempt(range, insideText, port))
      finding("an address inside a range is not exempt", range, insideText, port);
  }
  // A range of 0 bits covers its whole family and has no outside, and the draw below would get an
  // upper bound of -1.
  if (bits > 0) {
    std::array<unsigned char, 16> outside = address;
    const int bit = in.ConsumeIntegralInRange<int>(0, bits - 1);
    outside[bit / 8] ^= static_cast<unsigned char>(0x80 >> (bit % 8));
    if (!isLoopback(outside, v4) && (v4 || !isMappedV4(outside))) {
      const std::string outsideText = ipText(outside, v4);
      if (exempt(range, outsideText, port))
        finding("an address outside a range is exempt", range, outsideText, port);
    }
  }
}

void checkProxyValue(const std::string& value) {
  const Result<std::optional<RequestAddress>> parsed = parseProxyValue(value);
  // An error and a value that names no proxy are both allowed results; only a parsed proxy has a
  // form to check.
  if (!parsed || !*parsed) return;
  const std::optional<RequestAddress>& proxy = *parsed;
  const std::string curl = proxyForCurl(*proxy);
  if (curl.empty()) return;
  const std::size_t separator = curl.find("://");
  const std::string scheme = curl.substr(0, separator);
  if (scheme != "http" && scheme != "https" && scheme != "socks5h")
    finding("proxy scheme", value, curl, "");
  const std::size_t colon = curl.rfind(':');
  if (colon == std::string::npos || colon + 1 == curl.size() ||
      curl.find_first_not_of("0123456789", colon + 1) != std::string::npos)
    finding("proxy port", value, curl, "");
  // With no user part both searches give npos and agree; with one "@" they meet at the same place.
  if (curl.find('@', separator + 3) != curl.rfind('@'))
    finding("more than one user part", value, curl, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ProxyEnvironment environment;
  // The order and limits of these draws decide how an input is split, so changing them gives saved
  // inputs a new meaning.
  environment.noProxy = in.ConsumeRandomLengthString(256);
  environment.httpProxy = in.ConsumeRandomLengthString(128);
  environment.httpsProxy = in.ConsumeRandomLengthString(128);
  environment.requestMethod = in.ConsumeBool() ? "GET" : "";
  const std::string host = in.ConsumeRandomLengthString(64);
  const std::string port = in.ConsumeRandomLengthString(8);
  const std::string extra = in.ConsumeRandomLengthString(64);

  const ProxySettings settings(environment);
  const std::string& list = environment.noProxy;
  // The baseline that the star, empty-list, letter-case and added-entry checks below compare with.
  const bool hostExempt = settings.bypasses(host, port);

  // Never through a proxy, whatever the list says.
  if (!settings.bypasses("localhost", port)) finding("localhost", list, "localhost", port);
  if (!settings.bypasses("::1", port)) finding("::1", list, "::1", port);
  const std::string loop = "127." + std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
                           std::to_string(in.ConsumeIntegral<std::uint8_t>()) + "." +
                           std::to_string(in.ConsumeIntegral<std::uint8_t>());
  if (!settings.bypasses(loop, port)) finding("loopback address", list, loop, port);

  if (listsStar(list) && !hostExempt) finding("\"*\" does not exempt every host", list, host, port);
  // Blanks and commas alone count as an empty list. Literal addresses are passed over here because
  // some are loopback and so exempt without an entry.
  if (list.find_first_not_of(" \t\n\v\f\r,") == std::string::npos && hostExempt &&
      host != "localhost") {
    char probe[16];
    if (::inet_pton(AF_INET, host.c_str(), probe) != 1 &&
        ::inet_pton(AF_INET6, host.c_str(), probe) != 1)
      finding("an empty list exempts a host", list, host, port);
  }

  // Letter case of the host plays no part (localhost is its own rule).
  if (lower(host) != "localhost" && settings.bypasses(upper(host), port) != hostExempt)
    finding("letter case of the host changes the choice", list, host, port);

  // One more entry never takes an exemption away.
  if (hostExempt && !exempt(list + "," + extra, host, port))
    finding("an added entry takes an exemption away", list + "," + extra, host, port);

  // The choice for a request: a refusal only under CGI for http or for a
  // proxy setting that names no usable proxy, and no proxy for an exempt
  // host.
  for (const char* scheme : {"http", "https"}) {
    RequestAddress address;
    address.scheme = scheme;
    address.host = host;
    // Three outcomes: an error is a refusal, an empty value means a direct connection, and a
    // filled one names the proxy.
    const ProxyChoice choice = chooseProxy(settings, address);
    const bool http = address.scheme == "http";
    const bool invalid =
        http ? settings.invalidHttpProxy().has_value() : settings.invalidHttpsProxy().has_value();
    if (!choice && !invalid && (!http || !settings.underCgi() || !settings.httpProxy()))
      finding("refusal outside CGI", list, host, port);
    // Exemption is asked again for the request's own port, as hostExempt was found with the fuzzed
    // one. A CGI refusal is left out because it may hit an exempt host too.
    if (!choice && invalid && settings.bypasses(address.hostname(), address.portOrDefault()) &&
        !(http && settings.underCgi() && settings.httpProxy()))
      finding("an invalid proxy setting refuses an exempt host", list, host, port);
    if (choice && *choice && settings.bypasses(address.hostname(), address.portOrDefault()))
      finding("proxy used for an exempt host", list, host, port);
  }

  checkProxyValue(environment.httpProxy);
  checkProxyValue(environment.httpsProxy);
  // These draw on what is left of the input. Once it is used up each draw gives its lowest value,
  // so they still run, with name "za", port 1 and address "::".
  checkNameEntry(in);
  checkAddressEntry(in);
  return 0;
}
