/*
 * Builds the parts of a management API request: the address text, its parsed form and the Basic
 * credentials. The text from makeUri() is what buildGetRequest() expects; that parses it and
 * passes a parse error back unchanged. The request it returns carries no credentials until
 * setBasicAuth() fills them in.
 */
#include "scrape/address/api_request.hpp"

#include "text/decimal.hpp"

namespace tavrin {

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep a byte above 127 from turning negative and spoiling the bits beside it. "a:b"
    // makes 0x613A62, cut into 24, 19, 41 and 34: "YTpi".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=", so the length stays
  // a multiple of four.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "host:" names no port: the same as "host".
void dropEmptyPort(std::string& host) {
  // Only a colon that is the very last byte counts: "[::1]" and "host:80" stay as they are.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && colon + 1 == host.size() &&
      host.find(']', colon) == std::string::npos) {
    host.pop_back();
  }
}

}  // namespace

std::string makeUri(std::string_view url, std::string_view consumer, std::int64_t page,
                    std::int64_t pageSize, std::string_view parameters) {
  std::string address;
  address.reserve(url.size() + consumer.size() + parameters.size() + 64);
  address.append(url);
  address.append("/api/queues?");
  // Each optional part brings its own "&", so "name=" can follow whichever are present; page 1
  // alone gives "?page=1&name=".
  if (page != 0) {
    address.append("page=");
    appendDecimal(address, page);
    address += '&';
  }
  if (pageSize != 0) {
    address.append("page_size=");
    appendDecimal(address, pageSize);
    address += '&';
  }
  if (!parameters.empty()) {
    address.append(parameters);
    address += '&';
  }
  address.append("name=");
  // The broker reads a raw + in the query as a space: a filter with a +
  // would list the queues with a space there instead (see C-first-request).
  for (const char c : consumer) {
    if (c == '+') {
      address.append("%2B");
    } else {
      address += c;
    }
  }
  return address;
}

Result<ApiRequest> buildGetRequest(std::string_view address) {
  Result<RequestAddress> parsed = parseAddress(address);
  if (!parsed) return parsed.error();
  ApiRequest request;
  request.address = std::move(*parsed);
  dropEmptyPort(request.address.host);
  return request;
}

// The receiver splits at the first colon, so a password may contain one but a user name may not.
// With both empty the value is "Basic Og==", not an empty header.
void setBasicAuth(ApiRequest& request, std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.reserve(username.size() + 1 + password.size());
  credentials.append(username);
  credentials += ':';
  credentials.append(password);
  request.authorization = "Basic " + base64(credentials);
}

}  // namespace tavrin
