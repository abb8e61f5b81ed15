#pragma once
// The diagnostic log: one line per call, a 20-byte local date and time
// header, one lock, one reused line buffer, one write per line. The process
// has one, made by main before anything else and handed to whoever writes
// to it.

#include <concepts>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "diag/log_destination.hpp"
#include "error.hpp"
#include "text/decimal.hpp"

namespace tavrin {

class DiagnosticLog {
 public:
  using Clock = std::function<std::time_t()>;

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
    std::lock_guard lock(mutex_);
    startLine(header);
    [[maybe_unused]] bool first = true;
    ((appendSeparator(first), appendOperand(operands)), ...);
    line_ += '\n';
    flushLine();
  }

  // One line holding a finished message; a line feed is added only when the
  // message does not already end with one.
  void logMessage(std::string_view message);

  // All later lines go to `destination`; the hold on the old one is released.
  void setLogDestination(std::shared_ptr<LogDestination> destination);

  // The 20-byte header for a local time: "YYYY/MM/DD hh:mm:ss ".
  static void formatHeader(const std::tm& local, char (&out)[20]);

 private:
  // Reads the clock once, in local time, and forms the header from it.
  void readClock(char (&header)[20]) const;
  // Empties the line buffer and starts it with the header. Lock held.
  void startLine(const char (&header)[20]);
  void flushLine();
  void appendSeparator(bool& first) {
    if (!first) line_ += ' ';
    first = false;
  }
  void appendOperand(const Error& error) { line_ += error.text; }
  void appendOperand(std::string_view text) { line_ += text; }
  void appendOperand(const std::string& text) { line_ += text; }
  void appendOperand(const char* text) { line_ += text; }
  template <std::integral Integer>
  void appendOperand(Integer value) {
    appendDecimal(line_, value);
  }

  std::mutex mutex_;
  std::shared_ptr<LogDestination> destination_;
  std::string line_;
  Clock clock_;
};

}  // namespace tavrin
