#pragma once
// What becomes of a management API answer's body as libcurl hands it over:
// read whole (and decoded from gzip), drained so that the connection can
// carry the next request, or left unread, which closes the connection.

#include <optional>
#include <string>
#include <string_view>

#include "scrape/answer/gzip_body.hpp"

namespace tavrin::detail {

// The cause given when an answer's body does not fit in memory.
inline constexpr const char* kBodyTooLarge = "the answer's body does not fit in memory";

class AnswerBody {
 public:
  // Until the head decides otherwise, the body is read whole.
  void readWhole(bool gzipped);
  // A redirect's body, read up to the drain limit and thrown away.
  void drain() { mode_ = Mode::Drain; }
  // Not read at all: the transfer stops and its connection closes.
  void leaveUnread() { mode_ = Mode::LeaveUnread; }
  bool isLeftUnread() const { return mode_ == Mode::LeaveUnread; }

  // Takes the next piece; false when the transfer is to stop here. Never
  // throws: an exception would unwind through libcurl.
  bool take(std::string_view piece) noexcept;

  // Why the reading stopped: a broken gzip stream, or no memory for the body.
  std::optional<std::string_view> failure() const { return failure_; }
  // After a transfer that brought every piece: the cause when the body ends
  // broken (inside a gzip member).
  std::optional<std::string> finish();

  std::string& text() { return text_; }

 private:
  enum class Mode { ReadWhole, Drain, LeaveUnread };
  Mode mode_ = Mode::ReadWhole;
  std::string text_;
  std::size_t drained_ = 0;
  std::optional<GzipBodyDecoder> gzip_;
  // A text that outlives the transfer: stopping needs no memory.
  std::optional<std::string_view> failure_;
};

}  // namespace tavrin::detail
