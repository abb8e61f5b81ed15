#include "diag/diagnostic_log.hpp"

#include <algorithm>
#include <utility>

#include "diag/standard_streams.hpp"
#include "text/date_parts.hpp"

namespace tavrin {

namespace {

// The longest backslash escape of a quoted text: "\U" and eight digits.
constexpr std::size_t kLongestEscape = 10;

bool continuesSequence(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The backslash escape that a cut before text[n] would split, as the
// offsets [begin, end) of the escape; begin == end when there is none.
struct Escape {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Escape escapeAcross(std::string_view text, std::size_t n) {
  // The last backslash before the cut, if it is near enough to begin an
  // escape that reaches past it.
  const std::size_t from = n >= kLongestEscape ? n - kLongestEscape + 1 : 0;
  for (std::size_t at = n; at-- > from;) {
    if (text[at] != '\\') continue;
    std::size_t run = 0;  // backslashes ending at `at`: pairs are escaped backslashes
    for (std::size_t b = at + 1; b-- > 0 && text[b] == '\\';) ++run;
    if (run % 2 == 0) return {};
    const char kind = at + 1 < text.size() ? text[at + 1] : '\0';
    const std::size_t length = kind == 'x' ? 4 : kind == 'u' ? 6 : kind == 'U' ? 10 : 2;
    if (at + length <= n) return {};
    return {at, std::min(at + length, text.size())};
  }
  return {};
}

// Where the kept beginning of `text` ends, at most `limit` (< text.size()):
// not inside a UTF-8 sequence, and not inside a backslash escape, which would
// leave a lone "\" or half an escape before the marker.
std::size_t headEnd(std::string_view text, std::size_t limit) {
  std::size_t n = limit;
  // text[n] is the first byte left out: when it continues a sequence, the
  // sequence is left out whole (it has at most three continuation bytes).
  for (int i = 0; i < 3 && n > 0 && continuesSequence(text[n]); ++i) --n;
  if (const Escape split = escapeAcross(text, n); split.end > n) n = split.begin;
  return n;
}

// Where the kept end of `text` begins, at least `from` (< text.size()), by
// the same rules: it begins with a whole UTF-8 sequence and a whole escape.
std::size_t tailStart(std::string_view text, std::size_t from) {
  std::size_t n = from;
  for (int i = 0; i < 3 && n < text.size() && continuesSequence(text[n]); ++i) ++n;
  if (const Escape split = escapeAcross(text, n); split.end > n) n = split.end;
  return n;
}

}  // namespace

LogWriteResult StandardErrorDestination::write(std::string_view bytes) {
  // The line's date and time also head the line that tells of lines dropped
  // before it.
  const std::string_view header = bytes.substr(0, bytes.size() < 20 ? 0 : 20);
  if (!standardError().write(bytes, header))
    return {0, Error{"standard error could not take the line at once"}};
  return {bytes.size(), std::nullopt};
}

DiagnosticLog::DiagnosticLog() : DiagnosticLog(std::make_shared<StandardErrorDestination>()) {}

DiagnosticLog::DiagnosticLog(std::shared_ptr<LogDestination> destination, Clock clock)
    : destination_(std::move(destination)), clock_(std::move(clock)) {}

void DiagnosticLog::formatHeader(const std::tm& local, char (&out)[20]) {
  writeYear(out, local);
  out[4] = '/';
  writeTwoDigits(out + 5, local.tm_mon + 1);
  out[7] = '/';
  writeTwoDigits(out + 8, local.tm_mday);
  out[10] = ' ';
  writeTimeOfDay(out + 11, local);
  out[19] = ' ';
}

void DiagnosticLog::readClock(char (&header)[20]) const {
  const std::time_t now = clock_();
  std::tm local{};
  localtime_r(&now, &local);
  formatHeader(local, header);
}

void DiagnosticLog::appendMessage(std::string& line, std::string_view message) {
  std::string_view body = message;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (body.size() <= kMaxMessageBytes) {
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    return;
  }
  std::string marker = " [cut, ";
  appendDecimal(marker, body.size());
  marker += " bytes in all] ";
  // Half the room for each end: the beginning names what failed and where,
  // the end holds the cause and the status.
  const std::size_t room = kMaxMessageBytes - marker.size();
  const std::size_t head = headEnd(body, room / 2);
  const std::size_t tail = tailStart(body, body.size() - (room - head));
  line += body.substr(0, head);
  line += marker;
  line += body.substr(tail);
  line += '\n';
}

void DiagnosticLog::writeLine(const char (&header)[20], std::string_view message) {
  const std::optional<std::string> scrubbed = secrets_.scrubbed(message);
  if (scrubbed) message = *scrubbed;
  std::string line(header, sizeof header);
  appendMessage(line, message);

  std::shared_ptr<LogDestination> destination;
  {
    LockGuard lock(mutex_);
    destination = destination_;
  }
  if (!destination) return;
  // Results are otherwise dropped: a lost line is not retried or reported.
  if (const std::uint64_t dropped = dropped_.exchange(0)) {
    std::string notice(header, sizeof header);
    appendDecimal(notice, dropped);
    notice += dropped == 1 ? " diagnostic line was" : " diagnostic lines were";
    notice += " dropped while the system log was not reading\n";
    const LogWriteResult told = destination->write(notice);
    if (told.error) {
      // Not taken: the count waits for the next line. When the log is still
      // not reading, the line would meet the same full queue: it is dropped
      // without another try.
      dropped_ += dropped + (told.wouldBlock ? 1 : 0);
      if (told.wouldBlock) return;
    }
  }
  if (destination->write(line).wouldBlock) ++dropped_;
  // `destination` is released here: when the log was pointed elsewhere
  // meanwhile, a system-log connection closes on this thread, outside any
  // lock.
}

void DiagnosticLog::logMessage(std::string_view message) {
  char header[20];
  readClock(header);
  writeLine(header, message);
}

void DiagnosticLog::setLogDestination(std::shared_ptr<LogDestination> destination) {
  std::shared_ptr<LogDestination> old;
  {
    LockGuard lock(mutex_);
    old = std::exchange(destination_, std::move(destination));
  }
  // `old` is released here, after the lock: closing a system-log connection
  // never runs under the log's lock.
}

}  // namespace tavrin
