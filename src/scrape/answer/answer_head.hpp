#pragma once
// The head of a management API answer as libcurl hands it over, one line at
// a time: its status and the fields that decide what becomes of the body.

#include <curl/curl.h>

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

  // Takes one line of the head, its line end included. True when the line
  // ends the final head; lines after it (the trailers of a chunked body) are
  // left alone.
  bool take(std::string_view line);

  // The body's length as announced; -1 when unknown (chunked, no
  // Content-Length, or one that is not a number).
  long long announcedLength() const;
  bool gzipped() const;
};

// The cause given when a line of the head is too long for libcurl.
inline constexpr const char* kHeaderLineTooLong =
    "a header line of the answer was too long (the limit is 100 KiB)";

// True when a transfer that ended with `result`, `errors` in its error
// buffer, stopped at a head line at libcurl's cap.
bool headerLineTooLong(CURLcode result, const char* errors);

}  // namespace tavrin::detail
