#include "diag/diagnostic_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/date_parts.hpp"

namespace tavrin {

WriteResult StandardErrorDestination::write(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, Error{std::strerror(errno)}};
  return {static_cast<std::size_t>(n), std::nullopt};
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

void DiagnosticLog::startLine(const char (&header)[20]) {
  line_.clear();
  line_.append(header, sizeof header);
}

void DiagnosticLog::flushLine() {
  // The result is dropped: a lost line is not retried or reported.
  if (destination_) (void)destination_->write(line_);
}

void DiagnosticLog::logMessage(std::string_view message) {
  char header[20];
  readClock(header);
  std::lock_guard lock(mutex_);
  startLine(header);
  line_ += message;
  if (message.empty() || message.back() != '\n') line_ += '\n';
  flushLine();
}

void DiagnosticLog::setLogDestination(std::shared_ptr<LogDestination> destination) {
  std::shared_ptr<LogDestination> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(destination_, std::move(destination));
  }
  // `old` is released here, after the lock: closing a system-log connection
  // never runs under the log's lock.
}

}  // namespace tavrin
