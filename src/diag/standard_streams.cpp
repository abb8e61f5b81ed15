/*
 * Holds the blocking write loop and makes each stream's queue at its first use.
 * writeStandardOutput() goes through its queue, while writeStandardError() passes its queue by and
 * writes to the descriptor directly.
 */
#include "diag/standard_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "text/system_error_text.hpp"

namespace tavrin {

WriteResult writeWhole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Error{systemErrorText(errno)}};
    // A write that takes nothing without an error ends the loop, which could otherwise spin
    // forever with `done` standing still.
    if (n == 0) return {done, Error{"nothing written"}};
    done += static_cast<std::size_t>(n);
  }
  return {done, std::nullopt};
}

// Never destroyed: a writer thread may still run while the process ends.
QueuedStream& standardOutput() {
  static QueuedStream& stream = *new QueuedStream(STDOUT_FILENO, "standard output");
  return stream;
}

QueuedStream& standardError() {
  static QueuedStream& stream = *new QueuedStream(STDERR_FILENO, "standard error");
  return stream;
}

void writeStandardOutput(std::string_view text) {
  (void)standardOutput().write(text);
}

void writeStandardError(std::string_view text) {
  (void)writeWhole(STDERR_FILENO, text);
}

}  // namespace tavrin
