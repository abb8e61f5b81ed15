#pragma once
// The head of a management API answer as libcurl hands it over, one line at
// a time: its status and the fields that decide what becomes of the body;
// and, after the body, the trailers of a chunked answer, which count against
// the head's cap.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::detail {

struct AnswerHead {
  // Of the head read last; a 1xx head (but 101) is replaced by the next.
  int status = 0;
  bool complete = false;  // the final head has ended
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentLength;
  bool chunked = false;
  // Every line taken, line ends included: the heads' (1xx and final) and
  // the trailers'.
  std::size_t bytes = 0;
  bool trailers = false;  // a line came after the final head

  // Takes one line of the head, its line end included. True when the line
  // ends the final head; lines after it (the trailers of a chunked body) are
  // counted and otherwise left alone.
  bool take(std::string_view line);

  // The trailers have taken the head and them past the cap that libcurl
  // sets to a head alone (see C-answer-head-limits).
  bool trailersTooLarge() const;

  // The body's length as announced; -1 when unknown (chunked, no
  // Content-Length, or one that is not a number).
  long long announcedLength() const;
  bool gzipped() const;
};

// What a head and the trailers after its body may hold in all.
inline constexpr std::size_t kMaxHeadAndTrailers = std::size_t{300} * 1024;

// The cause given when the trailers take the answer past that.
inline constexpr const char* kTrailersTooLarge =
    "the answer's trailers were too large (the limit is 300 KiB with the head)";

// The cause given when a line of the head is too long for libcurl.
inline constexpr const char* kHeaderLineTooLong =
    "a header line of the answer was too long (the limit is 100 KiB)";

// True when a transfer that ended with `result`, `errors` in its error
// buffer, stopped at a head line at libcurl's cap.
bool headerLineTooLong(CURLcode result, const char* errors);

}  // namespace tavrin::detail
