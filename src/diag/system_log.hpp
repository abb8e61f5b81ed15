#pragma once
// A connection to the local system-log daemon over a local-domain socket.

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/log_destination.hpp"
#include "error.hpp"
#include "locking.hpp"

namespace tavrin {

struct SocketAttempt {
  int type;  // SOCK_DGRAM or SOCK_STREAM
  std::string path;
};

// Datagram then stream, each at /dev/log, /var/run/syslog, /var/run/log.
const std::vector<SocketAttempt>& defaultSocketSearch();

// The tag for an invocation path: its last element ("." when empty, "/"
// when it holds only slashes).
std::string tagFromInvocationPath(std::string_view path);

// The 15-character frame timestamp for a local time, "Dec  4 09:05:07":
// English month abbreviation whatever the locale, the day right-aligned in
// two characters, no year and no zone.
void formatSystemLogTimestamp(const std::tm& local, char (&out)[15]);

// The longest frame sent, its final line feed included: a system-log daemon
// with the default message limit keeps a datagram of this size whole
// (rsyslog's 8 KiB limit keeps 8,096 bytes of it). See docs/contract.md,
// C-line-cut.
inline constexpr std::size_t kMaxFrameBytes = 8096;

// The most bytes of tag a frame carries: as many as the longest file name.
// A longer tag, which only an invocation path that names no file can give,
// is cut to this length, never inside a UTF-8 sequence.
inline constexpr std::size_t kMaxTagBytes = 255;

// The longest head of a frame: "<191>", the 15-byte timestamp, a space, the
// tag, "[", a process id of up to 7 digits (Linux's are below 4,194,304) and
// "]: ".
inline constexpr std::size_t kMaxFrameHeadBytes = 5 + 15 + 1 + kMaxTagBytes + 1 + 7 + 3;

// The text of a failed socket search (docs/contract.md,
// C-syslog-delivery-error).
inline constexpr const char* kSystemLogDeliveryError = "Unix syslog delivery error";

class SystemLogConnection;

// An open connection, or the error that kept it from opening.
using SystemLogOpenOutcome = Result<std::shared_ptr<SystemLogConnection>>;

// Priority 0..191 (facility * 8 + severity). An empty tag becomes
// `invocationPath`, the path by which the program was invoked (its argument
// 0, as the caller has it); either is cut to kMaxTagBytes.
SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath);
SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath,
                                   std::vector<SocketAttempt> search);

// The clock read for each frame's timestamp (the wall clock by default).
using SystemLogClock = std::function<std::time_t()>;
SystemLogOpenOutcome openSystemLog(int priority, std::string tag, std::string_view invocationPath,
                                   std::vector<SocketAttempt> search, SystemLogClock clock);

// One open connection: every write becomes one framed message, sent at once
// on the caller's thread. Shared by the scrape that opened it and the
// diagnostic log while it is the log's destination; the socket is closed
// when the last holder lets go, and closing sends nothing.
//
// Nothing here waits: the socket is non-blocking, from its connect on. A
// frame that the socket cannot take at once (the daemon is not reading and
// its queue is full) is dropped, and the write says so (wouldBlock), with
// no reopen: a new socket would meet the same full queue. On a stream
// socket a frame goes whole or not at all as far as the daemon can tell: one
// that the socket took only in part is finished, non-blocking, before any
// later frame goes, and later frames are dropped until it is. The
// connection's lock is held only across these non-blocking calls, and the
// connection never writes to the diagnostic log.
class SystemLogConnection final : public LogDestination {
 public:
  struct Passkey {
   private:
    Passkey() = default;
    friend SystemLogOpenOutcome openSystemLog(int, std::string, std::string_view,
                                              std::vector<SocketAttempt>, SystemLogClock);
  };

  SystemLogConnection(Passkey, int priority, std::string tag, std::vector<SocketAttempt> search,
                      SystemLogClock clock);
  ~SystemLogConnection() override;
  SystemLogConnection(const SystemLogConnection&) = delete;
  SystemLogConnection& operator=(const SystemLogConnection&) = delete;

  // Frames and sends one message; on a failure other than a full queue
  // reopens once and sends once more. Gives back the size of `message` on
  // success, else 0 and an error.
  LogWriteResult write(std::string_view message) override;

 private:
  friend SystemLogOpenOutcome openSystemLog(int, std::string, std::string_view,
                                            std::vector<SocketAttempt>, SystemLogClock);

  // Runs the socket search; true when a socket connected.
  bool search() REQUIRES(mutex_);
  // Closes the socket, if any, ignoring errors; the rest of a frame begun
  // on it is dropped.
  void closeSocket() REQUIRES(mutex_);
  struct SendResult {
    std::optional<Error> error;  // none: sent, or begun on a stream and to be finished
    bool wouldBlock = false;     // the socket could not take the frame at once
  };
  // Frames `message` with a fresh timestamp and process id and sends the
  // frame in one write, without waiting.
  SendResult send(std::string_view message) REQUIRES(mutex_);
  // Sends what is left of `bytes` from `done` on, without waiting; 0 when
  // all of it went, else the error number that stopped it.
  int sendRest(std::string_view bytes, std::size_t& done) REQUIRES(mutex_);

  const int priority_;
  const std::string tag_;
  const std::vector<SocketAttempt> search_;
  const SystemLogClock clock_;

  Mutex mutex_;
  int socket_ GUARDED_BY(mutex_) = -1;
  int socketType_ GUARDED_BY(mutex_) = 0;
  std::string frame_ GUARDED_BY(mutex_);  // reused for every frame
  // On a stream: the rest of a frame the socket took only in part.
  std::string pending_ GUARDED_BY(mutex_);
};

}  // namespace tavrin
