/*
 * Turns a handler's status, headers and body writes into the bytes of an HTTP answer, settling the
 * framing as late as it can. write() gathers the body in a fixed buffer; the head is fixed when
 * the first piece leaves, because the buffer overflowed or finish() was called. sendPiece() then
 * has fixHead() choose the framing, deal with an unread request body and build the head, which
 * goes out with that piece. reset() prepares the writer for an answer, the first failure stops
 * later output, and reusable() says whether the connection may carry another answer.
 */
#include "endpoint/answer/answer_framing.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "endpoint/answer/content_sniffing.hpp"
#include "endpoint/answer/header_tokens.hpp"
#include "endpoint/answer/http_date.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace tavrin {

namespace {

bool isTokenChar(unsigned char c) {
  // This test must come before strchr, which would find the string's own terminator for a zero
  // byte.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// A handler's value on one line: line breaks become spaces.
void appendHeaderValue(std::string& out, std::string_view value) {
  // A line break left in the value would end the header line and let the rest pass for another
  // one.
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::string_view statusText(int code) {
  // The statuses the service and its handlers send: 200 by default, the
  // router's 301, 400 and 404, 417 for an expectation it does not meet, 431,
  // 501 and 505 for heads it refuses, and the scrape's 500; and 204 No
  // Content, the status that tells a client an answer has no body, which the
  // framing sends with neither body nor length for any handler that sets
  // it. Any other code goes out as "599 status code 599".
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [known, text] : kTexts) {
    if (known == code) return text;
  }
  // The empty text tells writeHead() to write the "status code" form.
  return {};
}

AnswerWriter::AnswerWriter(AnswerSink& sink) : sink_(sink) {
  head_.reserve(256);
}

// The old bytes in buffer_ may stay, since used_ says how many count. A contentLength_ of -1 means
// that no length is known.
void AnswerWriter::reset(const AnswerContext& context) {
  context_ = context;
  status_ = 200;
  headers_.clear();
  used_ = 0;
  written_ = 0;
  contentLength_ = -1;
  handlerDone_ = false;
  headSent_ = false;
  chunking_ = false;
  closeAfterReply_ = false;
  bodyLimitHit_ = false;
  failed_.reset();
}

// The pointer leads into headers_, so it must not be used after a header is added, removed or
// sorted.
const std::string* AnswerWriter::findHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (equalsIgnoringAsciiCase(k, name)) return &v;
  return nullptr;
}

void AnswerWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
}

bool AnswerWriter::bodyAllowed() const {
  return !((status_ >= 100 && status_ <= 199) || status_ == 204 || status_ == 304);
}

void AnswerWriter::setStatus(int code) {
  // The status line has gone out already, so a late change is ignored, even one with an invalid
  // code.
  if (headSent_) return;
  if (code < 100 || code > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(code));
  status_ = code;
}

void AnswerWriter::setHeader(std::string name, std::string value) {
  if (headSent_) return;
  for (auto& [k, v] : headers_) {
    if (equalsIgnoringAsciiCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

WriteResult AnswerWriter::write(std::string_view bytes) {
  if (failed_) return {0, failed_};
  if (bytes.empty()) return {};
  if (!bodyAllowed())
    return {0, Error{"http: request method or response status code does not allow body"}};
  // Counted before the length check and for HEAD too, whether or not the bytes go out; reusable()
  // compares this total with the declared length.
  written_ += static_cast<long long>(bytes.size());
  if (!headSent_ && !headers_.empty()) {
    // Read again on each write until the head goes, since the handler may still change its
    // declaration.
    if (const std::string* declared = findHeader("Content-Length")) {
      if (auto length = readDecimalCount(*declared)) contentLength_ = *length;
    }
  }
  if (contentLength_ != -1 && written_ > contentLength_)
    return {0, Error{"http: wrote more than the declared Content-Length"}};

  std::size_t taken = 0;
  // A write that just fills the buffer stays there, so finish() can still give the answer a
  // length. With 10 bytes free, a write of 25 fills those 10, sends the full buffer and goes round
  // again with 15: they are sent directly if they exceed the whole buffer, else kept.
  while (bytes.size() > buffer_.size() - used_) {
    if (used_ == 0) {
      // A large write into an empty buffer goes out as it is.
      sendPiece(bytes, false);
      taken += bytes.size();
      bytes = {};
    } else {
      const std::size_t n = buffer_.size() - used_;
      std::memcpy(buffer_.data() + used_, bytes.data(), n);
      used_ += n;
      taken += n;
      bytes.remove_prefix(n);
      const std::string_view full(buffer_.data(), used_);
      used_ = 0;
      sendPiece(full, false);
    }
    if (failed_) return {taken, failed_};
  }
  if (!bytes.empty()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    taken += bytes.size();
  }
  return {taken, std::nullopt};
}

// True means that nothing has gone out and the buffered body is dropped, so another answer can
// take its place; status and headers stay as they are.
bool AnswerWriter::abandon() {
  if (!headSent_) {
    used_ = 0;
    written_ = 0;
    return true;
  }
  // Nothing more goes out, the last chunk included, and the connection is
  // not reused.
  if (!failed_) failed_ = Error{"the answer was abandoned"};
  return false;
}

void AnswerWriter::finish() {
  // Set before the last piece is sent, because decideFraming() reads it to know that the first
  // piece is the whole body.
  handlerDone_ = true;
  if (failed_) return;
  const std::string_view rest(buffer_.data(), used_);
  used_ = 0;
  sendPiece(rest, true);
}

bool AnswerWriter::reusable() const {
  // After a declared length of 10 and a body of 7, the client would take the first 3 bytes of the
  // next answer for the missing ones. HEAD is exempt, as it sends no body.
  if (closeAfterReply_ || failed_) return false;
  // A handler that declared a length and wrote another amount.
  if (!context_.head && contentLength_ != -1 && bodyAllowed() && contentLength_ != written_)
    return false;
  return true;
}

void AnswerWriter::fixHead(std::string_view firstBytes) {
  // From here on, setStatus() and setHeader() change nothing, and the head is not fixed a second
  // time.
  headSent_ = true;
  ServiceFields fields = decideFraming(firstBytes);
  // This comes before writeHead(), because its outcome can change the Connection header. It is
  // skipped when the connection closes anyway, as no later request has to be found behind the
  // body.
  if (context_.hasBody && !closeAfterReply_) dropUnreadBody(fields);
  writeHead(fields);
}

AnswerWriter::ServiceFields AnswerWriter::decideFraming(std::string_view firstBytes) {
  ServiceFields fields;
  removeHeader("Transfer-Encoding");  // the framing is the service's own
  bool declaredLength = false;
  if (const std::string* declared = findHeader("Content-Length")) {
    if (auto length = readDecimalCount(*declared)) {
      contentLength_ = *length;
      declaredLength = true;
    } else {
      removeHeader("Content-Length");
    }
  }

  // A handler that returned before anything went out: its whole body is
  // here, so its length is known (for HEAD only when it wrote something).
  if (handlerDone_ && bodyAllowed() && !declaredLength && (!context_.head || !firstBytes.empty())) {
    // A handler that writes 3 bytes and returns gets "Content-Length: 3" and no chunking.
    contentLength_ = static_cast<long long>(firstBytes.size());
    fields.contentLength = true;
  }
  const bool hasLength = contentLength_ != -1;

  // An HTTP/1.0 connection can stay open only if the client can tell where the answer ends without
  // a close: HEAD, a known length or a status without a body.
  if (context_.wants10KeepAlive && (context_.head || hasLength || !bodyAllowed())) {
    if (!findHeader("Connection")) fields.connection = "keep-alive";
  } else if (!context_.http11 || context_.wantsClose) {
    closeAfterReply_ = true;
  }
  if (const std::string* c = findHeader("Connection"); c && *c == "close") closeAfterReply_ = true;
  // The body behind "100-continue" is never asked for, so never read.
  if (context_.expectsContinue) closeAfterReply_ = true;

  if (bodyAllowed()) {
    // Encoded content is not examined, since its first bytes show the encoding and not the type of
    // what is inside.
    const std::string* encoding = findHeader("Content-Encoding");
    if (!findHeader("Content-Type") && !(encoding && !encoding->empty()) && !firstBytes.empty())
      fields.contentType = detectContentType(firstBytes);
  } else {
    if (status_ == 304) removeHeader("Content-Type");
    removeHeader("Content-Length");
  }

  if (context_.head || !bodyAllowed() || hasLength) {
    // No framing of the body needed.
  } else if (context_.http11) {
    // The length is unknown and the body has begun to leave, so each piece carries its own size
    // and the connection can stay open.
    chunking_ = true;
    removeHeader("Content-Length");
  } else {
    closeAfterReply_ = true;  // an HTTP/1.0 body ends where the connection does
  }

  // Left until now because the HTTP/1.0 branch just above can still decide on closing.
  if (closeAfterReply_) announceClose(fields);
  return fields;
}

void AnswerWriter::announceClose(ServiceFields& fields) {
  const std::string* handlerConnection = findHeader("Connection");
  if (handlerConnection && hasToken(*handlerConnection, "close")) return;
  // Another value set by the handler must go, or it would contradict the close. HTTP/1.0 closes by
  // default and needs no header for it.
  removeHeader("Connection");
  if (context_.http11) fields.connection = "close";
}

void AnswerWriter::dropUnreadBody(ServiceFields& fields) {
  switch (sink_.discardBody()) {
    case BodyDiscard::Done:
      break;
    case BodyDiscard::Failed:
      closeAfterReply_ = true;
      announceClose(fields);
      break;
    // Unlike a failed read, this is recorded in bodyLimitHit_, and "close" is announced whatever
    // the HTTP version or the handler's own Connection header.
    case BodyDiscard::TooBig:
      bodyLimitHit_ = true;
      closeAfterReply_ = true;
      removeHeader("Connection");
      fields.connection = "close";
      break;
  }
}

void AnswerWriter::writeHead(const ServiceFields& fields) {
  head_.clear();
  head_ += context_.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendDecimal(head_, status_);
  if (std::string_view text = statusText(status_); !text.empty()) {
    head_ += ' ';
    head_ += text;
  } else {
    head_ += " status code ";
    appendDecimal(head_, status_);
  }
  head_ += kLineEnd;
  // Handler headers go out in byte order of their names, whatever order they were set in; the
  // service's own follow.
  if (headers_.size() > 1) {
    std::sort(headers_.begin(), headers_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (const auto& [name, value] : headers_) {
    // A header whose name is not a valid token is left out whole. The empty name needs its own
    // test, because all_of is true for no characters.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return isTokenChar(static_cast<unsigned char>(c));
        }))
      continue;
    head_ += name;
    head_ += ": ";
    appendHeaderValue(head_, value);
    head_ += kLineEnd;
  }
  // A Date set by the handler is kept, and no second one is added.
  if (!findHeader("Date")) {
    head_ += "Date: ";
    head_ += currentHttpDate();
    head_ += kLineEnd;
  }
  if (fields.contentLength) {
    head_ += "Content-Length: ";
    appendDecimal(head_, contentLength_);
    head_ += kLineEnd;
  }
  if (!fields.contentType.empty()) {
    head_ += "Content-Type: ";
    head_ += fields.contentType;
    head_ += kLineEnd;
  }
  if (!fields.connection.empty()) {
    head_ += "Connection: ";
    head_ += fields.connection;
    head_ += kLineEnd;
  }
  if (chunking_) head_ += "Transfer-Encoding: chunked\r\n";
  head_ += kLineEnd;
}

void AnswerWriter::sendPiece(std::string_view data, bool last) {
  if (failed_) return;
  const bool first = !headSent_;
  if (first) fixHead(data);

  // At most five pieces go in one send: head, chunk size, data, line end and last chunk. They only
  // refer to their bytes, so head_, sizeLine and `data` must stay unchanged until the send
  // returns.
  std::array<boost::asio::const_buffer, 5> pieces;
  std::size_t count = 0;
  if (first) pieces[count++] = boost::asio::buffer(head_);
  char sizeLine[24];
  // Empty data must not become a chunk, because a chunk of size 0 ends the body.
  const bool bodyGoes = !context_.head && bodyAllowed() && !data.empty();
  if (bodyGoes) {
    if (chunking_) {
      // A chunk size is hexadecimal: 300 bytes give "12c". Sixteen digits hold any 64-bit size,
      // and the line end brings that to 18 of the 24 characters.
      auto [end, ec] = std::to_chars(sizeLine, sizeLine + 16, data.size(), 16);
      (void)ec;
      *end++ = '\r';
      *end++ = '\n';
      pieces[count++] = boost::asio::buffer(sizeLine, static_cast<std::size_t>(end - sizeLine));
      pieces[count++] = boost::asio::buffer(data);
      pieces[count++] = boost::asio::buffer(kLineEnd);
    } else {
      pieces[count++] = boost::asio::buffer(data);
    }
  }
  if (last && chunking_) pieces[count++] = boost::asio::buffer(kLastChunk);
  // Happens when finish() has nothing left to send and the body is not chunked.
  if (count == 0) return;
  if (auto error = sink_.send(std::span<const boost::asio::const_buffer>(pieces.data(), count)))
    failed_ = std::move(error);
}

}  // namespace tavrin
