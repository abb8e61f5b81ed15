#pragma once
// What becomes of a management API answer's body as libcurl hands it over:
// read whole (and decoded from gzip), drained so that the connection can
// carry the next request, or left unread, which closes the connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scrape/answer/gzip_body.hpp"

namespace tavrin::detail {

// The cause given when an answer's body does not fit in memory.
inline constexpr const char* kBodyTooLarge = "the answer's body does not fit in memory";

// The most one answer's body may hold, decoded (after gzip inflation) or
// plain alike. The largest broker argued for has about 200,000 queues; with
// names and virtual hosts at their 255-byte maximum, a Prometheus plugin line
// of one queue is about 600 bytes (120 MB for all of them), the unpaged
// listing of four columns about the same, and a page of 500 full records
// about 1 MB. Twice the largest of these leaves room for what a broker adds
// to a record and still stops an answer that would never end, or a small
// gzip body that inflates to gigabytes, long before memory does.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// The cause given when an answer's body holds more than kMaxBodyBytes.
inline constexpr const char* kBodyOverLimit =
    "the answer's body is larger than 256 MiB (268435456 bytes), the most one answer may hold";

class AnswerBody {
 public:
  // A body read whole may hold at most `most` bytes once decoded; past them
  // the transfer stops with kBodyOverLimit (whatever `most` is: only tests
  // give another).
  explicit AnswerBody(std::size_t most = kMaxBodyBytes) : most_(most) {}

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

  // Why the reading stopped: a broken gzip stream, a body over its limit, or
  // no memory for the body.
  std::optional<std::string_view> failure() const { return failure_; }
  // After a transfer that brought every piece: the cause when the body ends
  // broken (inside a gzip member).
  std::optional<std::string> finish();

  std::string& text() { return text_; }

 private:
  enum class Mode { ReadWhole, Drain, LeaveUnread };
  // Stops the reading with `cause`, and gives back what was read at once.
  bool fail(const char* cause) noexcept;

  Mode mode_ = Mode::ReadWhole;
  std::size_t most_;
  std::string text_;
  std::size_t drained_ = 0;
  std::optional<GzipBodyDecoder> gzip_;
  // A text that outlives the transfer: stopping needs no memory.
  std::optional<std::string_view> failure_;
};

}  // namespace tavrin::detail
