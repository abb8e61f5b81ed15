/*
 * Keeps finished curl handles, with their open connections, so that a later request with the same
 * key can reuse them. take moves a handle out of idle_ to the caller, and give moves it back or
 * closes it, so a handle in use is never in the list. A keeper thread polls the idle sockets and
 * drops connections that time out, are closed by the peer or, when plain, receive bytes nobody
 * asked for. Both sides share idle_ under mutex_, and handles picked for closing are closed after
 * the lock is released.
 */
#include "scrape/connection_pool.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "scrape/request_address.hpp"

namespace {

// How much of the unasked bytes the line shows: what one read would take.
constexpr std::size_t kUnsolicitedPeek = 4096;

// "HTTP/1.x 408": the broker's own notice that it closes an idle connection.
bool isTimeoutNotice(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

}  // namespace

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The keeper must have ended before the handles and the pipe it polls are closed.
  if (keeper_.joinable()) {
    wake();
    keeper_.join();
  }
  for (Idle& entry : idle_) close(entry.handle);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void ConnectionPool::close(CURL* handle) { curl_easy_cleanup(handle); }

CURL* ConnectionPool::take(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // Searched from the back, so the connection given most recently, with the most idle time left,
    // is reused first.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        CURL* handle = it->handle;
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
  }
  return curl_easy_init();
}

void ConnectionPool::give(CURL* handle, const std::string& key, bool plain) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    close(handle);
    return;
  }
  // Options of the finished request may point at its memory; the connection
  // stays.
  curl_easy_reset(handle);
  CURL* closing = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::size_t sameKey = 0;
    for (const Idle& entry : idle_) sameKey += entry.key == key;
    if (stopping_ || sameKey >= limits_.maxIdlePerKey) {
      closing = handle;
    } else {
      idle_.push_back(Idle{handle, key, static_cast<int>(socket), plain, true,
                           std::chrono::steady_clock::now(), nextId_++});
      // The new entry is already in the list, so the oldest one goes; with a maxIdle of 0 that is
      // the handle just given.
      if (idle_.size() > limits_.maxIdle) {
        closing = idle_.front().handle;
        idle_.pop_front();
      }
      startKeeper();
      wake();
    }
  }
  if (closing != nullptr) close(closing);
}

std::size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionPool::startKeeper() {
  if (keeperStarted_) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // idle connections then wait for reuse
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  keeperStarted_ = true;
  keeper_ = std::thread([this] { keep(); });
}

// The pipe does not block: when it is full the byte is lost, but those already in it wake the
// keeper anyway.
void ConnectionPool::wake() {
  if (wakeWrite_ < 0) return;
  const char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &byte, 1);
}

void ConnectionPool::keep() {
  using Clock = std::chrono::steady_clock;
  std::vector<pollfd> polled;
  std::vector<std::uint64_t> ids;
  for (;;) {
    polled.assign(1, pollfd{wakeRead_, POLLIN, 0});
    // Keeps ids parallel to polled, whose first place is the pipe's.
    ids.assign(1, 0);
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!idle_.empty()) {
        // Entries are appended in order of since, so the front one expires first. Rounding up
        // turns 0.4 ms left into 1 ms, not into a poll that returns at once; 90 s left becomes a
        // wait of 60 s, then one of 30 s.
        const auto left = idle_.front().since + limits_.idleTimeout - Clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60'000)));
      }
      for (const Idle& entry : idle_) {
        if (!entry.watched) continue;
        polled.push_back(pollfd{entry.socket, POLLIN, 0});
        ids.push_back(entry.id);
      }
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
    if (polled[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }

    std::vector<CURL*> closing;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front().since >= limits_.idleTimeout) {
        closing.push_back(idle_.front().handle);
        idle_.pop_front();
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        // Looked up by id, since the list may have changed during the poll and a closed socket's
        // number can be used again.
        auto it = idle_.begin();
        while (it != idle_.end() && it->id != ids[i]) ++it;
        if (it == idle_.end()) continue;  // taken or closed meanwhile
        char bytes[kUnsolicitedPeek];
        // Peeking leaves the bytes in place for TLS to read on reuse.
        const ssize_t n = ::recv(it->socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n > 0 && !it->plain) {
          // Bytes under TLS cannot be read here; the connection stays until
          // its reuse finds out what they are, or its idle time ends.
          it->watched = false;
          continue;
        }
        // Empty when the peer closed or the read failed: the connection is then closed without a
        // line.
        const std::string_view seen(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!seen.empty() && !isTimeoutNotice(seen)) {
          lines.push_back("Unsolicited response received on idle HTTP channel starting with " +
                          quoteText(seen) + "; err=<nil>");
        }
        closing.push_back(it->handle);
        idle_.erase(it);
      }
    }
    for (const std::string& line : lines) diagnosticLog().logMessage(line);
    for (CURL* handle : closing) close(handle);
  }
}
