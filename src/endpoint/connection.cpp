#include "endpoint/connection.hpp"

#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <thread>

#include "diag/diagnostic_log.hpp"
#include "endpoint/answer/answer_framing.hpp"
#include "endpoint/answer/header_tokens.hpp"
#include "endpoint/listen_address.hpp"
#include "endpoint/request/request_head.hpp"
#include "endpoint/request/request_target.hpp"
#include "endpoint/router.hpp"
#include "text/ascii.hpp"
#include "text/system_error_text.hpp"

namespace tavrin {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

constexpr std::size_t kInitialReadBuffer = 1024;
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kKeptReadBuffer = 65536;
constexpr std::size_t kMaxTraceBytes = 65536;
constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);
constexpr int kKeepAlivePeriodSeconds = 15;

// Kept word for word for the log tooling that matches it:
// docs/contract.md, C-semicolon-line.
constexpr std::string_view kSemicolonLine =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of "
    "the query may be stripped when parsed; see https://www.w3.org/TR/url-1/#urlencoded-parsing";

// The trace of the calling thread, at most kMaxTraceBytes long.
std::string threadTrace() {
  std::ostringstream out;
  out << "thread " << std::this_thread::get_id() << " [running]:\n";
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    if (symbols) {
      out << symbols[i] << '\n';
    } else {
      out << frames[i] << '\n';
    }
  }
  std::free(symbols);
  std::string trace = out.str();
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  return trace;
}

// "HOST:PORT" of the client; empty when the socket no longer knows it.
std::string peerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  return ec ? std::string() : endpointText(remote);
}

// The line for a connection the service itself failed. Never throws: when
// even the line cannot be written (no memory for it, a failing log), the
// connection ends without it.
void logConnectionEnd(DiagnosticLog& log, std::string_view client, std::string_view what) noexcept {
  try {
    std::string line = "http: connection from ";
    line += client;
    line += " ended: ";
    line += what;
    log.logMessage(line);
  } catch (...) {
    // The connection ends all the same.
  }
}

class Connection final : public AnswerSink {
 public:
  // `client`: the client's "HOST:PORT", as peerText gives it.
  Connection(tcp::socket socket, const Router& router, DiagnosticLog& log, std::string client)
      : socket_(std::move(socket)), router_(router), log_(log), writer_(*this) {
    request_.remoteAddress = std::move(client);
    buffer_.reserve(kInitialReadBuffer);
  }

  void run();

  std::optional<Error> send(std::span<const boost::asio::const_buffer> pieces) override;
  BodyDiscard discardBody() override;

 private:
  enum class HeadOutcome { Read, Ended, Refused, TooLarge };

  void configureSocket();
  HeadOutcome readHead();
  bool readMore();
  // Serves a request whose head has been read; false when the connection
  // is to be closed.
  bool serveRequest();
  // Lets go of what the request just answered parsed (its fields, target,
  // path and query, the parser), so that an idle connection holds none of
  // it, however large its last head was.
  void releaseRequest();
  void sendFixed(std::string_view answer);
  void lingeringClose();
  void logPanic(const std::exception_ptr& failure);

  tcp::socket socket_;
  const Router& router_;
  DiagnosticLog& log_;
  AnswerWriter writer_;
  boost::beast::flat_buffer buffer_;
  std::optional<HeadParser> parser_;
  IncomingRequest request_;
  std::string target_;
  std::string refusal_;
  int major_ = 1;
  bool http11_ = true;
  std::string localText_;
  // When the last read brought bytes: a head read whole arrived then, even
  // when it waited in the buffer behind the requests before it.
  std::chrono::steady_clock::time_point lastRead_;
};

void Connection::configureSocket() {
  configureAcceptedSocket(socket_);
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  localText_ = ec ? std::string() : endpointText(local);
}

bool Connection::readMore() {
  const std::size_t room = buffer_.capacity() - buffer_.size();
  const std::size_t want = std::min(kReadChunk, std::max(kInitialReadBuffer, room));
  boost::system::error_code ec;
  const std::size_t n = socket_.read_some(buffer_.prepare(want), ec);
  if (ec || n == 0) return false;
  buffer_.commit(n);
  lastRead_ = std::chrono::steady_clock::now();
  return true;
}

Connection::HeadOutcome Connection::readHead() {
  parser_.emplace(request_, target_);
  major_ = 1;
  bool rewritten = false;
  std::size_t headBytes = 0;  // of this head, already taken by the parser
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      headBytes += n;
      if (ec == http::error::bad_version && !rewritten && headBytes == 0) {
        // A well-formed version other than 1.0 and 1.1: read on as 1.1 and
        // decide once the whole head is here.
        auto* line = static_cast<char*>(buffer_.data().data());
        if (auto sent = rewriteVersion(line, buffer_.size())) {
          rewritten = true;
          major_ = sent->first;
          parser_.emplace(request_, target_);
          continue;
        }
      }
      if (ec && ec != http::error::need_more && ec != http::error::header_limit) {
        refusal_ = answerForParseError(ec, parser_->sawContentLength());
        return HeadOutcome::Refused;
      }
      if (isPastHeadLimit(ec, headBytes, buffer_.size())) return HeadOutcome::TooLarge;
      if (!ec && parser_->is_header_done()) {
        http11_ = parser_->version() >= 11;
        request_.arrival = lastRead_;
        return HeadOutcome::Read;
      }
    }
    if (!readMore()) return HeadOutcome::Ended;
  }
}

std::optional<Error> Connection::send(std::span<const boost::asio::const_buffer> pieces) {
  boost::system::error_code ec;
  boost::asio::write(socket_, pieces, ec);
  if (!ec) return std::nullopt;
  // Worded as the service's other socket failures, the cause in lower case
  // (see C-accept-retry-line).
  return Error{"write tcp " + localText_ + "->" + request_.remoteAddress +
               ": write: " + lowerFirstLetter(systemErrorText(ec.value()))};
}

BodyDiscard Connection::discardBody() {
  HeadParser& parser = *parser_;
  if (parser.is_done()) return BodyDiscard::Done;
  if (auto length = parser.content_length(); length && *length >= kMaxDiscardedBody)
    return BodyDiscard::TooBig;
  parser.eager(true);
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      const std::size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec && ec != http::error::need_more) return BodyDiscard::Failed;
    }
    if (parser.is_done()) return BodyDiscard::Done;
    if (parser.bodyBytes() > kMaxDiscardedBody) return BodyDiscard::TooBig;
    if (!readMore()) return BodyDiscard::Failed;
  }
}

void Connection::releaseRequest() {
  parser_.reset();
  decltype(request_.headers)().swap(request_.headers);
  for (std::string* text : {&request_.method, &request_.path, &request_.rawQuery, &target_}) {
    text->clear();
    text->shrink_to_fit();
  }
}

void Connection::sendFixed(std::string_view answer) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(answer), ec);
}

void Connection::lingeringClose() {
  // Nothing of the request is needed any more: the wait holds none of it,
  // not even a refused head of a megabyte.
  releaseRequest();
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  // Give the client time to read the answer before unread input resets the
  // connection.
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  std::this_thread::sleep_for(kLingerBeforeClose);
  socket_.close(ec);
}

// The line log alerts match for a failing handler: docs/contract.md, C-panic-line.
void Connection::logPanic(const std::exception_ptr& failure) {
  std::string line = "http: panic serving ";
  line += request_.remoteAddress;
  line += ": ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "unknown exception";
  }
  line += '\n';
  line += threadTrace();
  log_.logMessage(line);
}

bool Connection::serveRequest() {
  const std::string_view method = request_.method;
  const std::string* expect = nullptr;
  const std::string* firstConnection = nullptr;
  bool askedClose = false;
  bool askedKeepAlive = false;
  for (const auto& [name, value] : request_.headers) {
    if (equalsIgnoringAsciiCase(name, "Connection")) {
      if (!firstConnection) firstConnection = &value;
      askedClose = askedClose || hasToken(value, "close");
      askedKeepAlive = askedKeepAlive || hasToken(value, "keep-alive");
    } else if (!expect && equalsIgnoringAsciiCase(name, "Expect")) {
      expect = &value;
    }
  }
  const bool hasBody = !parser_->is_done();
  AnswerContext context;
  context.head = method == "HEAD";
  context.http11 = http11_;
  context.wantsClose = askedClose || (!http11_ && !askedKeepAlive);
  context.wants10KeepAlive =
      !http11_ && firstConnection && hasToken(*firstConnection, "keep-alive");
  context.hasBody = hasBody;
  writer_.reset(context);

  const std::optional<RequestTarget> target = parseRequestTarget(method, target_);
  if (!target) {
    sendFixed(kBadRequestAnswer);
    return false;
  }
  request_.path = target->path;
  request_.rawQuery = target->rawQuery;

  if (expect && !expect->empty()) {
    if (!hasToken(*expect, "100-continue")) {
      writer_.setHeader("Connection", "close");
      writer_.setStatus(417);
      writer_.finish();
      return false;
    }
    context.expectsContinue = hasBody;
    writer_.reset(context);
  }

  const Handler& handler = router_.route(method, request_.path, http11_);

  const bool semicolon = request_.rawQuery.find(';') != std::string::npos;
  std::exception_ptr failure;
  try {
    handler(writer_, request_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) writer_.finish();
  // One line for each such request, once it is answered or its handler has
  // failed: see C-semicolon-line.
  if (semicolon) log_.logMessage(kSemicolonLine);
  if (failure) {
    logPanic(failure);
    return false;
  }
  if (!writer_.reusable()) {
    if (writer_.bodyLimitHit()) lingeringClose();
    return false;
  }
  return true;
}

void Connection::run() {
  configureSocket();
  for (;;) {
    switch (readHead()) {
      case HeadOutcome::Ended:
        return;
      case HeadOutcome::TooLarge:
        sendFixed(kHeadTooLargeAnswer);
        lingeringClose();
        return;
      case HeadOutcome::Refused:
        sendFixed(refusal_);
        return;
      case HeadOutcome::Read:
        break;
    }
    if (auto refusal = refuseHead(request_, major_, http11_)) {
      sendFixed(*refusal);
      return;
    }
    if (!serveRequest()) return;
    releaseRequest();
    if (buffer_.capacity() > kKeptReadBuffer && buffer_.size() < kKeptReadBuffer)
      buffer_.shrink_to_fit();
  }
}

}  // namespace

void configureAcceptedSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  const int fd = socket.native_handle();
  const int period = kKeepAlivePeriodSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void serveConnection(tcp::socket socket, const Router& router, DiagnosticLog& log) {
  // Out of memory or a failure of the service itself (outside a handler,
  // whose failures are a panic line of their own): this connection ends
  // with one line, and the process serves on.
  std::string client;
  try {
    client = peerText(socket);
    Connection connection(std::move(socket), router, log, client);
    connection.run();
  } catch (const std::exception& e) {
    logConnectionEnd(log, client, e.what());
  } catch (...) {
    logConnectionEnd(log, client, "unknown exception");
  }
}

}  // namespace tavrin
