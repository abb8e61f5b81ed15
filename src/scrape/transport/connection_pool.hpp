#pragma once
// The pool of libcurl easy handles behind every management API request. A
// handle keeps at most one connection; a request takes a handle whose
// connection to its pool key lies idle, or a fresh one, and gives it back
// when done. A keeper thread closes connections idle too long, and watches
// idle plain-HTTP connections for bytes the broker sends unasked. Taking and
// giving back change the keeper's watch list directly, so a request in
// flight never wakes the keeper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "locking.hpp"

typedef void CURL;

namespace tavrin {

class DiagnosticLog;

// Starts a thread running `body`; throws std::system_error when the process
// cannot have another thread (its task limit is reached).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

struct PoolLimits {
  std::size_t maxIdlePerKey = 2;
  std::size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90'000};
  // How the keeper thread is started.
  ThreadStarter startThread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

class ConnectionPool {
 public:
  // The most bytes of what an idle connection receives unasked that its
  // line shows: what one read takes (docs/contract.md, C-unsolicited-line).
  static constexpr std::size_t kUnsolicitedPeek = 4096;

  // Bytes an idle connection receives unasked are told in `log`, which
  // outlives the pool.
  ConnectionPool(PoolLimits limits, DiagnosticLog& log);
  ~ConnectionPool();  // stops the keeper and closes every idle connection
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A handle taken from the pool. Unless it is given back, it is closed, with
  // its connection, when it goes out of scope: a failure between taking and
  // giving back (running out of memory included) loses no handle.
  class Taken {
   public:
    Taken(Taken&& other) noexcept : pool_(other.pool_), handle_(other.handle_) {
      other.handle_ = nullptr;
    }
    Taken& operator=(Taken&&) = delete;
    ~Taken() { close(); }

    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    // Gives the handle back after a request that ended on `key`. When its
    // connection is still open it lies idle for reuse within the limits (the
    // newest beyond the per-key limit is closed, the oldest beyond the
    // overall limit); otherwise the handle is closed. `plain` tells that the
    // connection carries plain HTTP, whose unasked bytes can be read.
    void giveBack(const std::string& key, bool plain);
    // Closes the handle at once, with its connection.
    void close();

   private:
    friend class ConnectionPool;
    Taken(ConnectionPool& pool, CURL* handle) : pool_(pool), handle_(handle) {}

    ConnectionPool& pool_;
    CURL* handle_;
  };

  // The most recently idle handle of `key`, else a new handle (none only when
  // libcurl cannot make one).
  Taken take(const std::string& key);

 private:
  struct Idle {
    CURL* handle;
    std::string key;
    int socket;
    bool plain;
    std::chrono::steady_clock::time_point since;
    std::uint64_t id;
    bool watched = false;  // on the watch list
  };

  // The handle is pooled or closed, whatever happens.
  void give(CURL* handle, const std::string& key, bool plain) noexcept;
  // Adds the handle to the idle ones; false when there is no memory for that.
  bool keepIdle(CURL* handle, const std::string& key, int socket, bool plain) REQUIRES(mutex_);
  static void close(CURL* handle);
  // Makes the watch list and starts the keeper unless it runs; false when
  // either cannot be had.
  bool startKeeper() REQUIRES(mutex_);
  // Puts an idle connection's socket on the watch list; false when the
  // system refuses (no memory for it): a connection nobody watches could be
  // taken for a request with the broker's unasked bytes waiting in it, so it
  // is closed instead.
  bool watch(Idle& entry) REQUIRES(mutex_);
  // Takes the socket off the watch list; false when it stays on it, which
  // only a failing watch list gives. Closing the socket takes it off too.
  bool unwatch(Idle& entry) REQUIRES(mutex_);
  // The keeper thread, waiting on `watchList` until the pool stops.
  void keep(int watchList);

  const PoolLimits limits_;
  DiagnosticLog& log_;
  Mutex mutex_;
  std::list<Idle> idle_ GUARDED_BY(mutex_);  // oldest first
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool keeperStarted_ GUARDED_BY(mutex_) = false;  // the thread exists
  // epoll: the idle sockets and the stop notice. Made once, before the
  // keeper starts; the keeper is handed it.
  int watchList_ GUARDED_BY(mutex_) = -1;
  int stopNotice_ GUARDED_BY(mutex_) = -1;
  std::thread keeper_ GUARDED_BY(mutex_);
};

}  // namespace tavrin
