#pragma once
// A connection to the local system-log daemon over a local-domain socket.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/log_destination.hpp"
#include "error.hpp"

struct SocketAttempt {
  int type;  // SOCK_DGRAM or SOCK_STREAM
  std::string path;
};

// Datagram then stream, each at /dev/log, /var/run/syslog, /var/run/log.
const std::vector<SocketAttempt>& defaultSocketSearch();

// The tag for an invocation path: its last element ("." when empty, "/"
// when it holds only slashes).
std::string tagFromInvocationPath(std::string_view path);

class SystemLogConnection;

struct SystemLogOpenOutcome {
  std::shared_ptr<SystemLogConnection> connection;  // null on failure
  std::optional<Error> error;
};

// Priority 0..191 (facility * 8 + severity). An empty tag becomes the
// program's invocation path.
SystemLogOpenOutcome openSystemLog(int priority, std::string tag);
SystemLogOpenOutcome openSystemLog(int priority, std::string tag,
                                   std::vector<SocketAttempt> search);
