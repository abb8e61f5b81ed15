#include "scrape/answer/answer_head.hpp"

#include <cstdlib>

#include "text/ascii.hpp"
#include "text/decimal.hpp"

namespace tavrin::detail {
namespace {

// libcurl's cap on one header line of an answer, its line end included.
constexpr std::size_t kMaxHeaderLine = std::size_t{100} * 1024;

// What a header line may have around its content: blanks and its line end.
constexpr std::string_view kLineBlanks = " \t\r\n";

}  // namespace

bool AnswerHead::take(std::string_view line) {
  bytes += line.size();
  if (complete) {
    trailers = true;
    return false;
  }
  if (line.substr(0, 5) == "HTTP/") {
    status = 0;
    location.reset();
    contentEncoding.reset();
    contentLength.reset();
    chunked = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char c : line.substr(space + 1, 3)) {
        status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
      }
    }
    return false;
  }
  const std::string_view content = trimmed(line, kLineBlanks);
  if (content.empty()) {
    if (status >= 100 && status < 200 && status != 101) return false;
    complete = true;
    return true;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = content.substr(0, colon);
  const std::string value(trimmed(content.substr(colon + 1), kLineBlanks));
  if (equalsIgnoringAsciiCase(name, "Location")) {
    if (!location) location = value;
  } else if (equalsIgnoringAsciiCase(name, "Content-Encoding")) {
    if (!contentEncoding) contentEncoding = value;
  } else if (equalsIgnoringAsciiCase(name, "Content-Length")) {
    if (!contentLength) contentLength = value;
  } else if (equalsIgnoringAsciiCase(name, "Transfer-Encoding")) {
    chunked = chunked || value.find("chunked") != std::string::npos;
  }
  return false;
}

bool AnswerHead::trailersTooLarge() const {
  return trailers && bytes > kMaxHeadAndTrailers;
}

long long AnswerHead::announcedLength() const {
  if (chunked || !contentLength) return -1;
  return readDecimalCount(*contentLength).value_or(-1);
}

bool AnswerHead::gzipped() const {
  return contentEncoding && equalsIgnoringAsciiCase(*contentEncoding, "gzip");
}

// libcurl ends a transfer whose head holds a line at its cap with "Out of
// memory" and no text of its own, as it does when an allocation fails while
// the head is read. Memory to spare for twice such a line tells them apart.
bool headerLineTooLong(CURLcode result, const char* errors) {
  if (result != CURLE_OUT_OF_MEMORY || errors[0] != '\0') return false;
  void* volatile probe = std::malloc(2 * kMaxHeaderLine);
  const bool spare = probe != nullptr;
  std::free(probe);
  return spare;
}

}  // namespace tavrin::detail
