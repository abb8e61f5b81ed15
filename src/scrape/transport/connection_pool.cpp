#include "scrape/transport/connection_pool.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "diag/diagnostic_log.hpp"
#include "text/quote.hpp"

namespace tavrin {

namespace {

// The stop notice's tag in the watch list; idle connections count up from 0.
constexpr std::uint64_t kStopId = ~std::uint64_t{0};

// The longest pause after a wait on the watch list that failed, before the
// next: a list that keeps failing must not keep the keeper spinning. Idle
// connections still close on time meanwhile.
constexpr std::chrono::milliseconds kPauseAfterFailedWait{100};

// "HTTP/1.x 408": the broker's own notice that it closes an idle connection.
bool isTimeoutNotice(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 7) == "HTTP/1." && bytes.substr(8, 4) == " 408";
}

}  // namespace

ConnectionPool::ConnectionPool(PoolLimits limits, DiagnosticLog& log)
    : limits_(std::move(limits)), log_(log) {}

ConnectionPool::~ConnectionPool() {
  {
    LockGuard lock(mutex_);
    stopping_ = true;
  }
  if (keeper_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopNotice_, &one, sizeof one);
    keeper_.join();
  }
  for (Idle& entry : idle_) close(entry.handle);
  if (watchList_ >= 0) ::close(watchList_);
  if (stopNotice_ >= 0) ::close(stopNotice_);
}

void ConnectionPool::close(CURL* handle) {
  curl_easy_cleanup(handle);
}

void ConnectionPool::Taken::giveBack(const std::string& key, bool plain) {
  CURL* handle = std::exchange(handle_, nullptr);
  if (handle != nullptr) pool_.give(handle, key, plain);
}

void ConnectionPool::Taken::close() {
  if (handle_ != nullptr) ConnectionPool::close(std::exchange(handle_, nullptr));
}

ConnectionPool::Taken ConnectionPool::take(const std::string& key) {
  CURL* watched = nullptr;
  {
    LockGuard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        CURL* handle = it->handle;
        const bool unwatched = unwatch(*it);
        idle_.erase(std::next(it).base());
        if (unwatched) return Taken(*this, handle);
        // Still watched, its request's answer would wake the keeper again
        // and again: a fresh connection instead.
        watched = handle;
        break;
      }
    }
  }
  if (watched != nullptr) close(watched);
  return Taken(*this, curl_easy_init());
}

void ConnectionPool::give(CURL* handle, const std::string& key, bool plain) noexcept {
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
    LockGuard lock(mutex_);
    std::size_t sameKey = 0;
    for (const Idle& entry : idle_) sameKey += entry.key == key;
    if (stopping_ || sameKey >= limits_.maxIdlePerKey || !startKeeper() ||
        !keepIdle(handle, key, static_cast<int>(socket), plain)) {
      closing = handle;
    } else if (!watch(idle_.back())) {
      closing = handle;
      idle_.pop_back();
    } else {
      if (idle_.size() > limits_.maxIdle) {
        closing = idle_.front().handle;
        (void)unwatch(idle_.front());  // closing its socket takes it off in any case
        idle_.pop_front();
      }
    }
  }
  if (closing != nullptr) close(closing);
}

bool ConnectionPool::keepIdle(CURL* handle, const std::string& key, int socket, bool plain) {
  try {
    idle_.push_back(Idle{handle, key, socket, plain, std::chrono::steady_clock::now(), nextId_});
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the entry: the handle is closed instead
  }
  ++nextId_;
  return true;
}

// Without a keeper no connection may lie idle: nothing would close it.
bool ConnectionPool::startKeeper() {
  if (keeperStarted_) return true;
  if (watchList_ < 0) {
    const int list = ::epoll_create1(EPOLL_CLOEXEC);
    if (list < 0) return false;
    const int notice = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopId;
    if (notice < 0 || ::epoll_ctl(list, EPOLL_CTL_ADD, notice, &event) != 0) {
      ::close(list);
      if (notice >= 0) ::close(notice);
      return false;
    }
    watchList_ = list;
    stopNotice_ = notice;
  }
  try {
    // The keeper waits for the lock its starter holds.
    keeper_ = limits_.startThread([this, list = watchList_] { keep(list); });
  } catch (const std::system_error&) {
    // At the task limit; the watch list stays for the next try.
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Named for whoever lists the process's threads, whichever thread
  // started it (a thread takes its starter's name).
  if (keeper_.joinable()) pthread_setname_np(keeper_.native_handle(), "pool-keeper");
  keeperStarted_ = true;
  return true;
}

bool ConnectionPool::watch(Idle& entry) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = entry.id;
  entry.watched = ::epoll_ctl(watchList_, EPOLL_CTL_ADD, entry.socket, &event) == 0;
  return entry.watched;
}

bool ConnectionPool::unwatch(Idle& entry) {
  if (entry.watched && ::epoll_ctl(watchList_, EPOLL_CTL_DEL, entry.socket, nullptr) == 0)
    entry.watched = false;
  return !entry.watched;
}

void ConnectionPool::keep(int watchList) {
  using Clock = std::chrono::steady_clock;
  epoll_event events[16];
  for (;;) {
    // A connection given back while the keeper waits expires after the
    // oldest one, so waiting for the oldest's expiry (or a whole idle time
    // when there is none) never misses one.
    int timeout;
    {
      LockGuard lock(mutex_);
      if (stopping_) return;
      const auto oldest = idle_.empty() ? Clock::now() : idle_.front().since;
      const auto left = oldest + limits_.idleTimeout - Clock::now();
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 60'000)));
    }
    int ready = ::epoll_wait(watchList, events, std::size(events), timeout);
    if (ready < 0) {
      if (errno != EINTR) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            kPauseAfterFailedWait, std::chrono::milliseconds(timeout)));
      }
      ready = 0;
    }

    std::vector<CURL*> closing;
    std::vector<std::string> lines;
    {
      LockGuard lock(mutex_);
      if (stopping_) return;
      const auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front().since >= limits_.idleTimeout) {
        closing.push_back(idle_.front().handle);
        (void)unwatch(idle_.front());  // closing its socket takes it off in any case
        idle_.pop_front();
      }
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kStopId) continue;
        auto it = idle_.begin();
        while (it != idle_.end() && it->id != id) ++it;
        if (it == idle_.end()) continue;  // taken or closed meanwhile
        char bytes[kUnsolicitedPeek];
        const ssize_t n = ::recv(it->socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        const std::string_view seen(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!seen.empty() && !it->plain) {
          // Bytes under TLS cannot be read here; the connection stays until
          // its reuse finds out what they are, or its idle time ends. One
          // that stays on the watch list would wake the keeper for the same
          // bytes again and again: it is closed.
          if (unwatch(*it)) continue;
        } else if (!seen.empty() && !isTimeoutNotice(seen)) {
          // Word for word, for the log tooling that matches it:
          // docs/contract.md, C-unsolicited-line.
          lines.push_back("Unsolicited response received on idle HTTP channel starting with " +
                          quoteText(seen) + "; err=<nil>");
        }
        closing.push_back(it->handle);
        (void)unwatch(*it);  // closing its socket takes it off in any case
        idle_.erase(it);
      }
    }
    for (const std::string& line : lines) log_.logMessage(line);
    for (CURL* handle : closing) close(handle);
  }
}

}  // namespace tavrin
