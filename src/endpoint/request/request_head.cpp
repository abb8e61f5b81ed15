/*
 * Reads one request head into an IncomingRequest and picks the fixed answer when the head has to
 * be refused. rewriteVersion works on the raw request line before parsing, and HeadParser then
 * collects method, target, version and fields through Beast's callbacks. A parser error is judged
 * by isPastHeadLimit first and by answerForParseError otherwise, while a head that parsed goes
 * through refuseHead.
 */
#include "endpoint/request/request_head.hpp"

#include <boost/beast/http/error.hpp>

#include "endpoint/answer/answer_framing.hpp"
#include "text/ascii.hpp"

namespace tavrin {

namespace http = boost::beast::http;

std::string statusErrorAnswer(int code, std::string_view text) {
  const std::string status =
      std::to_string(code) + " " + std::string(statusText(code)) + ": " + std::string(text);
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// Keeps references to both arguments, so they must outlive the parser. Fields are appended one at
// a time, hence the clearing; method and target are simply overwritten.
HeadParser::HeadParser(IncomingRequest& request, std::string& target)
    : request_(request), target_(target) {
  header_limit(static_cast<std::uint32_t>(kHeadLimit));
  body_limit(boost::none);  // the service counts body bytes itself
  request_.headers.clear();
}

void HeadParser::on_request_impl(http::verb, boost::beast::string_view method,
                                 boost::beast::string_view target, int version,
                                 boost::beast::error_code&) {
  request_.method.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void HeadParser::on_field_impl(http::field field, boost::beast::string_view name,
                               boost::beast::string_view value, boost::beast::error_code& ec) {
  // Counted before storing: field number kMaxHeadFields is still kept, and the next one ends the
  // parse without being added.
  if (++fields_ > kMaxHeadFields) {
    ec = http::error::header_limit;
    return;
  }
  if (field == http::field::content_length) sawContentLength_ = true;
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
}

// Returning the full size tells the parser that the bytes are consumed; only their number is kept.
std::size_t HeadParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

std::size_t HeadParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                           boost::beast::error_code&) {
  bodyBytes_ += body.size();
  return body.size();
}

std::optional<std::pair<int, int>> rewriteVersion(char* line, std::size_t size) {
  const std::string_view text(line, size);
  const std::size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(' ', first + 1);
  // The second space plus eight version characters must fit: "GET / HTTP/2.0" has that space at 5
  // and a size of 14, so 5 + 9 just passes.
  if (second == std::string_view::npos || second + 9 > size) return std::nullopt;
  char* v = line + second + 1;
  if (std::string_view(v, 5) != "HTTP/" || !isAsciiDigit(v[5]) || v[6] != '.' ||
      !isAsciiDigit(v[7]))
    return std::nullopt;
  const int major = v[5] - '0';
  const int minor = v[7] - '0';
  // 1.0 and 1.1 stay untouched. "HTTP/2.0" becomes "HTTP/1.1" and gives {2, 0}; "HTTP/1.7" gives
  // {1, 7}, which refuseHead accepts by its major version. The length never changes, so the bytes
  // after the version stay in place.
  if (major == 1 && minor <= 1) return std::nullopt;
  v[5] = '1';
  v[7] = '1';
  return std::pair{major, minor};
}

bool isPastHeadLimit(const boost::beast::error_code& ec, std::size_t taken, std::size_t waiting) {
  if (ec == http::error::header_limit) return true;
  // Waiting bytes count only while the head is unfinished; after a whole head they may be its body
  // or the next request. With 1,000,000 taken and 60,000 waiting, need_more puts the head past the
  // limit of 1,052,672, and a finished head is within it.
  const std::size_t arrived = ec == http::error::need_more ? taken + waiting : taken;
  return arrived > kHeadLimit;
}

std::string answerForParseError(const boost::beast::error_code& ec, bool sawContentLength) {
  if (ec == http::error::bad_field) return statusErrorAnswer(400, "invalid header name");
  if (ec == http::error::bad_value) return statusErrorAnswer(400, "invalid header value");
  // A repeated Transfer-Encoding; one after a Content-Length is a conflict.
  if (ec == http::error::bad_transfer_encoding && !sawContentLength)
    return std::string(kUnsupportedTransferEncodingAnswer);
  return std::string(kBadRequestAnswer);
}

// An empty value passes, so a Host header that is present but blank is accepted.
bool isValidHost(std::string_view host) {
  for (unsigned char c : host) {
    const bool ok = isAsciiAlphanumeric(static_cast<char>(c)) ||
                    std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> refuseHead(const IncomingRequest& request, int major, bool http11) {
  // The order of the checks decides the answer when several things are wrong: an HTTP/2.0 head
  // with an unknown transfer coding and no Host gets 501, not 505 or 400.
  int transferEncodings = 0;
  bool chunkedOnly = false;
  int hosts = 0;
  const std::string* host = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      ++transferEncodings;
      chunkedOnly = equalsIgnoringAsciiCase(value, "chunked");
    } else if (equalsIgnoringAsciiCase(name, "Host")) {
      ++hosts;
      host = &value;
    }
  }
  // Only a single "chunked" is understood.
  if (transferEncodings > 1 || (transferEncodings == 1 && !chunkedOnly))
    return std::string(kUnsupportedTransferEncodingAnswer);
  // `major` has to be the version as sent, because a rewritten request line parses as 1.1.
  if (major != 1) return statusErrorAnswer(505, "unsupported protocol version");
  // HTTP/1.0 requests may omit Host, and so may CONNECT, whose target names the authority itself.
  if (http11 && hosts == 0 && request.method != "CONNECT")
    return statusErrorAnswer(400, "missing required Host header");
  if (hosts > 1) return std::string(kBadRequestAnswer);
  if (hosts == 1 && !isValidHost(*host)) return statusErrorAnswer(400, "malformed Host header");
  return std::nullopt;
}

}  // namespace tavrin
