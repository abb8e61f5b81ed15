#include "diag/system_log.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "text/date_parts.hpp"
#include "text/decimal.hpp"

namespace tavrin {

namespace {

constexpr int kLowestPriority = 0;
constexpr int kHighestPriority = 191;  // facility 23 * 8 + severity 7

void closeIgnoringErrors(int fd) {
  if (fd >= 0) (void)::close(fd);
}

// One attempt of the search: a fresh local-domain socket of `type`,
// connected to `path` with no local address of its own. -1 on any failure.
int connectTo(const SocketAttempt& attempt) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (attempt.path.empty() || attempt.path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, attempt.path.data(), attempt.path.size());

  const int fd = ::socket(AF_UNIX, attempt.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EISCONN) {
    closeIgnoringErrors(fd);
    return -1;
  }
  return fd;
}

Error errorFromErrno(int code) {
  return Error{std::system_category().message(code)};
}

}  // namespace

const std::vector<SocketAttempt>& defaultSocketSearch() {
  static const std::vector<SocketAttempt> attempts = {
      {SOCK_DGRAM, "/dev/log"},  {SOCK_DGRAM, "/var/run/syslog"},  {SOCK_DGRAM, "/var/run/log"},
      {SOCK_STREAM, "/dev/log"}, {SOCK_STREAM, "/var/run/syslog"}, {SOCK_STREAM, "/var/run/log"},
  };
  return attempts;
}

std::string tagFromInvocationPath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

void formatSystemLogTimestamp(const std::tm& local, char (&out)[15]) {
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  std::memcpy(out, monthAbbreviation(month).data(), 3);
  out[3] = ' ';
  writeTwoDigits(out + 4, local.tm_mday);
  if (out[4] == '0') out[4] = ' ';
  out[6] = ' ';
  writeTimeOfDay(out + 7, local);
}

SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath) {
  return openSystemLog(priority, std::move(tag), invocationPath, defaultSocketSearch());
}

SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath,
                                   std::vector<SocketAttempt> search) {
  return openSystemLog(priority, std::move(tag), invocationPath, std::move(search),
                       [] { return std::time(nullptr); });
}

SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath,
                                   std::vector<SocketAttempt> search, SystemLogClock clock) {
  if (priority < kLowestPriority || priority > kHighestPriority) return Error{"invalid priority"};
  if (tag.empty()) tag = invocationPath;
  auto connection =
      std::make_shared<SystemLogConnection>(SystemLogConnection::Passkey{}, priority,
                                            std::move(tag), std::move(search), std::move(clock));
  {
    std::lock_guard lock(connection->mutex_);
    if (!connection->search()) return Error{kSystemLogDeliveryError};
  }
  return connection;
}

SystemLogConnection::SystemLogConnection(Passkey, int priority, std::string tag,
                                         std::vector<SocketAttempt> search, SystemLogClock clock)
    : priority_(priority),
      tag_(std::move(tag)),
      search_(std::move(search)),
      clock_(std::move(clock)) {}

SystemLogConnection::~SystemLogConnection() {
  closeSocket();
}

bool SystemLogConnection::search() {
  for (const SocketAttempt& attempt : search_) {
    const int fd = connectTo(attempt);
    if (fd >= 0) {
      socket_ = fd;
      socketType_ = attempt.type;
      return true;
    }
  }
  return false;
}

void SystemLogConnection::closeSocket() {
  closeIgnoringErrors(std::exchange(socket_, -1));
  socketType_ = 0;
}

std::optional<Error> SystemLogConnection::send(std::string_view message) {
  const std::time_t now = clock_();
  std::tm local{};
  localtime_r(&now, &local);
  char timestamp[15];
  formatSystemLogTimestamp(local, timestamp);

  // "<%d>%s %s[%d]: %s%s"
  frame_.clear();
  frame_ += '<';
  appendDecimal(frame_, priority_);
  frame_ += '>';
  frame_.append(timestamp, sizeof timestamp);
  frame_ += ' ';
  frame_ += tag_;
  frame_ += '[';
  appendDecimal(frame_, ::getpid());
  frame_ += "]: ";
  frame_ += message;
  if (message.empty() || message.back() != '\n') frame_ += '\n';

  // One write of the whole frame. A datagram goes whole or not at all; on a
  // stream a write cut short by a signal is finished with the rest, so the
  // daemon never sees half a frame run into the next one.
  std::size_t done = 0;
  while (done < frame_.size()) {
    const ssize_t n = ::send(socket_, frame_.data() + done, frame_.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFromErrno(errno);
    }
    done += static_cast<std::size_t>(n);
    if (socketType_ != SOCK_STREAM && done < frame_.size()) return errorFromErrno(EMSGSIZE);
  }
  return std::nullopt;
}

WriteResult SystemLogConnection::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (socket_ >= 0 && !send(message)) return {message.size(), std::nullopt};

  // No socket, or the send failed: one reopen and one second send.
  closeSocket();
  if (!search()) return {0, Error{kSystemLogDeliveryError}};
  if (auto error = send(message)) return {0, std::move(error)};
  return {message.size(), std::nullopt};
}

}  // namespace tavrin
