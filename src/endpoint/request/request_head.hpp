#pragma once
// Reading a request head with Beast's parser, and the checks and fixed
// answers for heads the service refuses (431, 501, 505, the 400 family).

// Optimised sanitizer builds see boost::optional's storage in the parser as
// possibly uninitialised; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "endpoint/request/incoming_request.hpp"

namespace tavrin {

// The request line and header fields together, with 4,096 bytes of slack.
inline constexpr std::size_t kHeadLimit = 1048576 + 4096;

// What keeping one parsed header field costs beyond its bytes: its entry in
// the request's list of fields.
inline constexpr std::size_t kFieldCost = sizeof(decltype(IncomingRequest::headers)::value_type);
// The most header fields one head may hold: their entries together may cost
// no more than the head limit, so that a head of many tiny fields ("a:",
// four bytes each) costs at most about its limit twice over, not sixteen
// times. A head with more is refused like one past the head limit.
inline constexpr std::size_t kMaxHeadFields = kHeadLimit / kFieldCost;

// The service's own answers, sent without Date or Content-Length; the
// connection closes after each.
inline constexpr std::string_view kHeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
inline constexpr std::string_view kUnsupportedTransferEncodingAnswer =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";
// "HTTP/1.1 400 Bad Request: missing required Host header" and the same
// text again as the body.
std::string statusErrorAnswer(int code, std::string_view text);

// Fills the method, target, version and header fields of one request and
// counts (and drops) its body bytes. One parser per request. A head of more
// than kMaxHeadFields fields fails with http::error::header_limit.
class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  HeadParser(IncomingRequest& request, std::string& target);

  int version() const { return version_; }  // 10 or 11
  bool sawContentLength() const { return sawContentLength_; }
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  IncomingRequest& request_;
  std::string& target_;
  int version_ = 11;
  std::size_t fields_ = 0;
  bool sawContentLength_ = false;
  std::uint64_t bodyBytes_ = 0;
};

// A request line whose version is well formed ("HTTP/" digit "." digit) but
// not 1.0 or 1.1 is rewritten in place to HTTP/1.1 so that the rest of the
// head can be read; the version as sent is given back. Nothing when the
// line's version is absent, malformed, incomplete, or already 1.0 or 1.1.
std::optional<std::pair<int, int>> rewriteVersion(char* line, std::size_t size);

// Whether the head being read is past the head limit, or holds more fields
// than kMaxHeadFields: either gets kHeadTooLargeAnswer (see C-head-limit,
// C-field-cap). `ec` is what the parser said after its last put: nothing
// (the head is whole), need_more or header_limit. `taken` counts the bytes
// of this head the parser has taken, `waiting` those read after them that
// it has not; while the head's end has not come, they are all this head's.
bool isPastHeadLimit(const boost::beast::error_code& ec, std::size_t taken, std::size_t waiting);

// The answer for a head the parser refused with an error other than
// need_more and header_limit (a head past its limits: isPastHeadLimit).
std::string answerForParseError(const boost::beast::error_code& ec, bool sawContentLength);

// The answer for a head that parsed but is not acceptable: an unsupported
// transfer coding, an HTTP major version other than 1, a missing, repeated
// or malformed Host. Nothing when the head is acceptable.
std::optional<std::string> refuseHead(const IncomingRequest& request, int major, bool http11);

// Whether a Host header's value holds only bytes a host, an IPv6 literal or
// a port can hold.
bool isValidHost(std::string_view host);

}  // namespace tavrin
