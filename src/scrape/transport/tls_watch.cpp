#include "scrape/transport/tls_watch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "text/ascii.hpp"

// libcurl fills in the times of its connect and TLS handshake
// (CURLINFO_CONNECT_TIME_T, CURLINFO_APPCONNECT_TIME_T) only once the whole
// connection is up, handshake included, so they cannot tell that a handshake
// is under way. The watch learns the transfer's sockets as libcurl opens and
// closes them, and asks the kernel whether one of them is connected: from
// then on the handshake is under way, until libcurl is about to write the
// request (a reused connection needs none and opens no socket).

namespace tavrin::detail {
namespace {

// The watch of the transfer running on this thread. libcurl closes a
// connection's socket with the close callback it was opened with, possibly
// long after that transfer (a pooled connection that is closed later, by
// another transfer or the pool's keeper): the callback is given no watch, and
// finds the one that is running, if any, here.
thread_local TlsWatch* running = nullptr;

// A TLS library reads the 5-byte header of the server's first record before
// it can tell that the bytes are not TLS; a server that speaks plain HTTP
// answers the handshake with a status line, and what is left of it starts
// "1.1 400" after "HTTP/". OpenSSL calls this a wrong version number, as it
// does for any other bytes that are not TLS (an AMQP or SSH greeting): only
// the bytes the server left tell an HTTP server from the others.
bool continuesStatusLine(std::string_view rest) {
  return rest.size() >= 7 && rest[0] == '1' && rest[1] == '.' && isAsciiDigit(rest[2]) &&
         rest[3] == ' ' && isAsciiDigit(rest[4]) && isAsciiDigit(rest[5]) && isAsciiDigit(rest[6]);
}

}  // namespace

TlsWatch::~TlsWatch() {
  if (running == this) running = nullptr;
}

void TlsWatch::attach(TransferSetup& setup, std::chrono::milliseconds limit, bool tunnelled) {
  curl_ = setup.handle();
  limit_ = limit;
  tunnelled_ = tunnelled;
  running = this;
  setup.set(CURLOPT_NOPROGRESS, 0L);
  setup.set(CURLOPT_XFERINFOFUNCTION, &TlsWatch::onProgress);
  setup.set(CURLOPT_XFERINFODATA, this);
  setup.set(CURLOPT_SOCKOPTFUNCTION, &TlsWatch::onSocket);
  setup.set(CURLOPT_SOCKOPTDATA, this);
  setup.set(CURLOPT_CLOSESOCKETFUNCTION, &TlsWatch::onClose);
  setup.set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(nullptr));
}

bool TlsWatch::plainHttpAnswer(CURLcode result) const {
  return result == CURLE_SSL_CONNECT_ERROR &&
         continuesStatusLine(std::string_view(leftover_.data(), leftoverSize_));
}

int TlsWatch::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  TlsWatch& watch = *static_cast<TlsWatch*>(user);
  if (watch.over_) return 0;
  if (!watch.begun_) {
    if (!watch.handshakeBegun()) return 0;
    watch.begun_ = Clock::now();
  }
  if (Clock::now() - *watch.begun_ > watch.limit_) {
    watch.timedOut_ = true;
    return 1;
  }
  return 0;
}

bool TlsWatch::handshakeBegun() const {
  if (tunnelled_) {
    long proxyStatus = 0;
    return curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &proxyStatus) == CURLE_OK &&
           proxyStatus != 0;
  }
  return std::any_of(sockets_.begin(), sockets_.end(), [](curl_socket_t socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return socket != CURL_SOCKET_BAD &&
           ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  });
}

int TlsWatch::onSocket(void* user, curl_socket_t socket, curlsocktype) {
  TlsWatch& watch = *static_cast<TlsWatch*>(user);
  const auto free = std::find(watch.sockets_.begin(), watch.sockets_.end(), CURL_SOCKET_BAD);
  if (free != watch.sockets_.end()) *free = socket;
  return CURL_SOCKOPT_OK;
}

int TlsWatch::onClose(void*, curl_socket_t socket) {
  if (running != nullptr) running->closing(socket);
  return ::close(socket) == 0 ? 0 : 1;
}

void TlsWatch::closing(curl_socket_t socket) {
  const auto ours = std::find(sockets_.begin(), sockets_.end(), socket);
  if (ours == sockets_.end()) return;
  *ours = CURL_SOCKET_BAD;
  const ssize_t n = ::recv(socket, leftover_.data(), leftover_.size(), MSG_PEEK | MSG_DONTWAIT);
  leftoverSize_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace tavrin::detail
