#pragma once
// Framing a handler's answer: the 2,048-byte answer buffer, the status line
// and headers fixed when the buffer first goes out, Content-Length or
// chunked (HTTP/1.1) or close (HTTP/1.0), Content-Type by sniffing, Date,
// the Connection rules, HEAD, and what becomes of an unread request body.

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/answer/response_writer.hpp"
#include "error.hpp"

namespace tavrin {

inline constexpr std::size_t kAnswerBufferSize = 2048;
// An unread request body this long or longer is left unread and the
// connection closes after the answer.
inline constexpr std::size_t kMaxDiscardedBody = 262144;

// "Not Found" for 404; empty for a code the service never sends.
std::string_view statusText(int code);

// What the framing needs to know about the request it answers.
struct AnswerContext {
  bool head = false;              // a HEAD request: headers only
  bool http11 = true;             // HTTP/1.1 or later; else HTTP/1.0
  bool wantsClose = false;        // the client asked to close, or HTTP/1.0 without keep-alive
  bool wants10KeepAlive = false;  // HTTP/1.0 asking for "keep-alive"
  bool hasBody = false;           // the request declared a body
  bool expectsContinue = false;   // a body announced with "Expect: 100-continue"
};

enum class BodyDiscard {
  Done,    // read to its end and thrown away
  TooBig,  // 262,144 bytes or more: left unread
  Failed,  // the connection failed or the body was malformed
};

// Where a framed answer goes, and the source of the request body.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Sends every piece, in order; the error's text on failure.
  virtual std::optional<Error> send(std::span<const boost::asio::const_buffer> pieces) = 0;
  // Reads the request body that nobody read and throws it away.
  virtual BodyDiscard discardBody() = 0;
};

// The response writer a handler gets. One per connection, reset for each
// request; the buffers are kept from one request to the next.
class AnswerWriter final : public ResponseWriter {
 public:
  explicit AnswerWriter(AnswerSink& sink);

  void reset(const AnswerContext& context);

  WriteResult write(std::string_view bytes) override;
  void setStatus(int code) override;
  void setHeader(std::string name, std::string value) override;
  bool abandon() override;

  // The handler has returned: sends the rest, ends a chunked body.
  void finish();

  // Whether the connection may serve another request.
  bool reusable() const;
  // The request body was too long to discard: the connection is to be
  // closed after a send-side shutdown and a pause.
  bool bodyLimitHit() const { return bodyLimitHit_; }

 private:
  const std::string* findHeader(std::string_view name) const;
  void removeHeader(std::string_view name);
  bool bodyAllowed() const;

  // The header fields the service adds to a handler's own.
  struct ServiceFields {
    bool contentLength = false;    // Content-Length: contentLength_
    std::string_view connection;   // Connection, when the service sends one
    std::string_view contentType;  // Content-Type, when sniffed
  };
  // Fixes the head as the first bytes of the body (`firstBytes`) go out:
  // decides the framing, drops an unread request body, writes the head.
  void fixHead(std::string_view firstBytes);
  // Content-Length, chunked or the connection's end; keep-alive or close;
  // the sniffed type. Takes out of the handler's fields what the framing
  // overrides.
  ServiceFields decideFraming(std::string_view firstBytes);
  // The connection closes after this answer: the head says so, unless the
  // handler's own Connection field already does.
  void announceClose(ServiceFields& fields);
  // Reads and throws away the request body nobody read, before the answer
  // goes out; one too long to read, or unreadable, closes the connection.
  void dropUnreadBody(ServiceFields& fields);
  // The status line and every header field into head_.
  void writeHead(const ServiceFields& fields);
  void sendPiece(std::string_view data, bool last);

  AnswerSink& sink_;
  AnswerContext context_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::array<char, kAnswerBufferSize> buffer_;
  std::size_t used_ = 0;
  long long written_ = 0;
  long long contentLength_ = -1;
  bool handlerDone_ = false;
  bool headSent_ = false;
  bool chunking_ = false;
  bool closeAfterReply_ = false;
  bool bodyLimitHit_ = false;
  std::optional<Error> failed_;
  std::string head_;
};

}  // namespace tavrin
