#include "diag/system_log.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/date_parts.hpp"
#include "text/decimal.hpp"
#include "text/system_error_text.hpp"

namespace tavrin {

namespace {

constexpr int kLowestPriority = 0;
constexpr int kHighestPriority = 191;  // facility 23 * 8 + severity 7

void closeIgnoringErrors(int fd) {
  if (fd >= 0) (void)::close(fd);
}

// One attempt of the search: a fresh non-blocking local-domain socket of
// `type`, connected to `path` with no local address of its own. -1 on any
// failure, a stream daemon whose queue of connections is full included (the
// connect would have to wait for it).
int connectTo(const SocketAttempt& attempt) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (attempt.path.empty() || attempt.path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, attempt.path.data(), attempt.path.size());

  const int fd = ::socket(AF_UNIX, attempt.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// The tag as every frame carries it: whole up to kMaxTagBytes, else cut
// there, or before a UTF-8 sequence that would not fit whole.
std::string frameTag(std::string tag) {
  if (tag.size() <= kMaxTagBytes) return tag;
  std::size_t n = kMaxTagBytes;
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(tag[n]) & 0xC0) == 0x80; ++i) --n;
  tag.resize(n);
  return tag;
}

Error errorFromErrno(int code) {
  return Error{systemErrorText(code)};
}

// The socket has no room for the frame now: its reader is not reading.
bool wouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS;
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
    LockGuard lock(connection->mutex_);
    if (!connection->search()) return Error{kSystemLogDeliveryError};
  }
  return connection;
}

SystemLogConnection::SystemLogConnection(Passkey, int priority, std::string tag,
                                         std::vector<SocketAttempt> search, SystemLogClock clock)
    : priority_(priority),
      tag_(frameTag(std::move(tag))),
      search_(std::move(search)),
      clock_(std::move(clock)) {}

SystemLogConnection::~SystemLogConnection() {
  // A frame begun on a stream gets one last chance to go whole.
  if (socket_ >= 0 && !pending_.empty()) {
    std::size_t done = 0;
    (void)sendRest(pending_, done);
  }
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
  pending_.clear();
}

int SystemLogConnection::sendRest(std::string_view bytes, std::size_t& done) {
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
    if (socketType_ != SOCK_STREAM && done < bytes.size()) return EMSGSIZE;
  }
  return 0;
}

SystemLogConnection::SendResult SystemLogConnection::send(std::string_view message) {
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

  auto failed = [](int code) { return SendResult{errorFromErrno(code), wouldBlock(code)}; };
  // On a stream, a frame the socket took only in part goes first: until it
  // has gone whole, a new frame would run into its middle.
  if (!pending_.empty()) {
    std::size_t done = 0;
    const int code = sendRest(pending_, done);
    pending_.erase(0, done);
    if (code != 0) return failed(code);
  }
  // One write of the whole frame: a datagram goes whole or not at all.
  std::size_t done = 0;
  const int code = sendRest(frame_, done);
  if (code == 0) return {};
  if (socketType_ == SOCK_STREAM && done > 0 && wouldBlock(code)) {
    pending_.assign(frame_, done);  // begun: the rest goes before the next frame
    return {};
  }
  return failed(code);
}

LogWriteResult SystemLogConnection::write(std::string_view message) {
  LockGuard lock(mutex_);
  if (socket_ >= 0) {
    SendResult sent = send(message);
    if (!sent.error) return {message.size(), std::nullopt};
    // A daemon that is not reading: another socket would meet the same full
    // queue, so the message is dropped without a reopen.
    if (sent.wouldBlock) return {0, std::move(sent.error), true};
  }

  // No socket, or the send failed: one reopen and one second send.
  closeSocket();
  if (!search()) return {0, Error{kSystemLogDeliveryError}};
  SendResult sent = send(message);
  if (!sent.error) return {message.size(), std::nullopt};
  return {0, std::move(sent.error), sent.wouldBlock};
}

}  // namespace tavrin
