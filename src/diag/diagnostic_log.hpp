#pragma once
// The diagnostic log: one line per call, a 20-byte local date and time
// header, one write per line. The process has one, made by main before
// anything else and handed to whoever writes to it.
//
// No lock is held while a line is written: the log's lock guards only which
// destination is current, so that pointing the log elsewhere never waits for
// a write, and each destination keeps its own lines whole. A message is cut
// to kMaxMessageBytes, its beginning and its end kept, so that every line
// fits one system-log datagram. A line that the system log could not take at
// once is dropped and counted, and the next line that goes through is
// preceded by one line telling how many were dropped.
//
// Every message, whatever formed its text, first has the secrets the process
// knows replaced by "***" (secret_scrub.hpp), before any cut, so that no cut
// leaves part of a secret.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diag/log_destination.hpp"
#include "diag/secret_scrub.hpp"
#include "diag/system_log.hpp"
#include "error.hpp"
#include "locking.hpp"
#include "text/decimal.hpp"

namespace tavrin {

class DiagnosticLog {
 public:
  using Clock = std::function<std::time_t()>;

  // The most bytes of message a line carries (a final line feed not
  // counted), wherever it goes: as many as one system-log frame holds behind
  // its longest head and the line's 20-byte date and time, whatever the tag
  // and the process id (docs/contract.md, C-line-cut). A longer message is
  // cut and marked (see appendMessage).
  static constexpr std::size_t kMaxMessageBytes = kMaxFrameBytes - kMaxFrameHeadBytes - 20 - 1;
  static_assert(kMaxMessageBytes == 7788);

  // A log on the process's standard error, where it starts.
  DiagnosticLog();
  explicit DiagnosticLog(
      std::shared_ptr<LogDestination> destination, Clock clock = [] { return std::time(nullptr); });

  // One line from the operands' default texts joined by single spaces,
  // always followed by a line feed.
  template <class... Operands>
  void logLine(const Operands&... operands) {
    char header[20];
    readClock(header);
    std::string message;
    [[maybe_unused]] bool first = true;
    ((appendSeparator(message, first), appendOperand(message, operands)), ...);
    message += '\n';
    writeLine(header, message);
  }

  // One line holding a finished message; a line feed is added only when the
  // message does not already end with one.
  void logMessage(std::string_view message);

  // All later lines go to `destination`; the hold on the old one is released.
  void setLogDestination(std::shared_ptr<LogDestination> destination);

  // Every later line has each spelling of these secrets replaced by "***".
  // Called by main before any other thread starts: lines read them without
  // a lock.
  void setSecrets(SecretScrub secrets) { secrets_ = std::move(secrets); }

  // The 20-byte header for a local time: "YYYY/MM/DD hh:mm:ss ".
  static void formatHeader(const std::tm& local, char (&out)[20]);

  // Appends `message` to `line`, ending with one line feed (added unless the
  // message ends with one). A message of more than kMaxMessageBytes (its
  // final line feed not counted) keeps its beginning and its end, half the
  // room each, with the marker " [cut, N bytes in all] " between them, all
  // within kMaxMessageBytes: neither end is cut inside a UTF-8 sequence, nor
  // inside a backslash escape of a quoted text ("\\", "\x41", "\u00e9", ...).
  static void appendMessage(std::string& line, std::string_view message);

 private:
  // Reads the clock once, in local time, and forms the header from it.
  void readClock(char (&header)[20]) const;
  // Forms the line and hands it to the current destination, preceded by the
  // count of lines dropped when there is one.
  void writeLine(const char (&header)[20], std::string_view message);
  static void appendSeparator(std::string& out, bool& first) {
    if (!first) out += ' ';
    first = false;
  }
  static void appendOperand(std::string& out, const Error& error) { out += error.text; }
  static void appendOperand(std::string& out, std::string_view text) { out += text; }
  static void appendOperand(std::string& out, const std::string& text) { out += text; }
  static void appendOperand(std::string& out, const char* text) { out += text; }
  template <std::integral Integer>
  static void appendOperand(std::string& out, Integer value) {
    appendDecimal(out, value);
  }

  Mutex mutex_;
  std::shared_ptr<LogDestination> destination_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> dropped_{0};
  Clock clock_;
  SecretScrub secrets_;
};

}  // namespace tavrin
