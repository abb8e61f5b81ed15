/*
 * Runs a scripted HTTP server on a loopback port chosen by the kernel, with one thread that
 * accepts and one further thread per connection. A serving thread reads a request whole, records
 * it, asks the script for an answer, then writes that answer or holds or drops the connection as
 * told. Records, counters and open descriptors are shared under mutex_, and a generation number
 * that grows with their changes lets waitUntil sleep between events. Stopping works through a pipe
 * whose single byte is left unread, so the polls that watch it all wake. The gzip helpers build
 * encoded bodies, either stored block by block or through zlib.
 */
#include "scripted_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tavrin::testing_support {

namespace {

// Compares byte by byte. The casts matter because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips spaces and tabs at both ends. For " 42\t" begin is 1 and the last kept character is at 2,
// so the length is 2 - 1 + 1 = 2 and "42" remains; text made of blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Used when the answer brings no reason of its own. A status not listed, such as 418, gets the
// filler "Status" so that the status line still has a phrase.
const char* usualReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// The request line and header fields of `head`, which ends with its empty
// line, into `request`; the length of the body that follows, from its
// Content-Length (0 without one).
std::size_t readRequestHead(std::string_view head, PeerRequest& request) {
  // Points at the final "\r\n\r\n". For "GET / HTTP/1.1\r\n\r\n", 18 bytes, both headEnd and
  // lineEnd are 14 and the field loop would start at 16, so it does not run.
  const std::size_t headEnd = head.size() - 4;
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  // Splitting at the first and the last space keeps spaces inside the target: "GET /a b HTTP/1.1"
  // gives the target "/a b". With fewer than two spaces, target and version stay empty.
  const std::size_t lastSpace = requestLine.rfind(' ');
  request.method = requestLine.substr(0, firstSpace);
  if (firstSpace != std::string_view::npos && lastSpace > firstSpace) {
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    request.version = requestLine.substr(lastSpace + 1);
  }
  std::size_t contentLength = 0;
  for (std::size_t at = lineEnd + 2; at < headEnd;) {
    // This finds a line end for the last field too, because the head passed in still carries its
    // closing empty line.
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    // A line without a colon is left out of the parsed fields; it can still be seen in the
    // request's raw bytes.
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trimmed(line.substr(colon + 1))));
      // If the field is repeated, the last value decides how much body is read.
      if (equalsIgnoringCase(line.substr(0, colon), "Content-Length")) {
        contentLength = std::stoul(request.headers.back().second);
      }
    }
    at = end + 2;
  }
  return contentLength;
}

// send may take just part of the bytes, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a connection closed by the client into an error return; otherwise SIGPIPE
// would by default end the whole test program.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bitwise, reflected CRC-32 that a gzip trailer holds: it starts from all ones and is
// complemented at the end, so empty input gives 0. Within this namespace it hides zlib's function
// of the same name.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Shifting makes the result independent of the host's byte order: 0x01020304 is appended as 04 03
// 02 01.
void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The answer's bytes: head, then the framed body.
std::pair<std::string, std::string> buildAnswer(const PeerAnswer& answer) {
  // Encoding comes before framing, so Content-Length, chunk sizes and cutAfter count the encoded
  // bytes and not those of the original text.
  std::string body = answer.gzip ? gzipStored(answer.body) : answer.body;
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     (answer.reason.empty() ? usualReason(answer.status) : answer.reason) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : answer.headers) {
    // A length given by the script is kept as it stands, even if it does not match the body; a
    // test can announce more or fewer bytes than are sent.
    hasLength = hasLength || equalsIgnoringCase(name, "Content-Length");
    head += name + ": " + value + "\r\n";
  }
  if (answer.gzip) head += "Content-Encoding: gzip\r\n";
  switch (answer.framing) {
    case PeerAnswer::Framing::Length:
      if (!hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      break;
    case PeerAnswer::Framing::Chunked: {
      head += "Transfer-Encoding: chunked\r\n";
      std::string framed;
      // With an empty body this may be 0, but then the loop below does not run and just the
      // closing chunk is sent. A body of 10 bytes with chunkSize 4 goes out as chunks of 4, 4 and
      // 2.
      const std::size_t size = answer.chunkSize == 0 ? body.size() : answer.chunkSize;
      char hex[32];
      for (std::size_t at = 0; at < body.size(); at += size) {
        const std::size_t n = std::min(size, body.size() - at);
        // Chunk sizes are written in hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        framed += hex;
        framed.append(body, at, n);
        framed += "\r\n";
      }
      framed += "0\r\n\r\n";
      body = std::move(framed);
      break;
    }
    // The header alone does not end the body; serve closes the connection after sending it, and
    // that is what tells the client it is complete.
    case PeerAnswer::Framing::Close:
      head += "Connection: close\r\n";
      break;
  }
  head += "\r\n";
  return {std::move(head), std::move(body)};
}

}  // namespace

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

bool PeerRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.first, name)) return true;
  }
  return false;
}

PeerAnswer PeerAnswer::ok(std::string body) {
  PeerAnswer answer;
  answer.body = std::move(body);
  return answer;
}

// The bytes should not be empty: serve takes an empty raw for "none given" and would build an
// ordinary 200 answer before closing.
PeerAnswer PeerAnswer::verbatim(std::string bytes) {
  PeerAnswer answer;
  answer.raw = std::move(bytes);
  answer.closeAfter = true;
  return answer;
}

// The body stays empty and is framed as Content-Length: 0, so the client can follow the redirect
// on the same connection.
PeerAnswer PeerAnswer::redirect(int status, std::string location) {
  PeerAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

std::string gzipDeflated(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound gives room for the worst case, which lets one deflate call with Z_FINISH complete
  // the stream. If it does not, the result is cut to an empty string.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(done ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

std::string gzipStored(std::string_view bytes) {
  // The length is passed explicitly because a string built from the literal alone would end at its
  // first zero byte.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t at = 0;
  // A do loop, so that empty input still produces one final block of length 0, without which the
  // deflate stream would have no end.
  do {
    // A stored block gives its length in 16 bits. 70000 bytes become a block of 65535 and then a
    // final one of 4465.
    const std::size_t n = std::min<std::size_t>(65535, bytes.size() - at);
    const bool last = at + n == bytes.size();
    // The low bit marks the final block and the two type bits above it are 0 for "stored"; the
    // rest of the byte is padding, since the length must begin on a byte boundary.
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    // The length is followed by its complement, which a decoder checks before it copies the block.
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(bytes.substr(at, n));
    at += n;
  } while (at < bytes.size());
  // The trailer holds the checksum first and then the uncompressed size modulo 2^32, both of the
  // original bytes.
  appendLittleEndian32(out, crc32(bytes));
  appendLittleEndian32(out, static_cast<std::uint32_t>(bytes.size()));
  return out;
}

// Position and lock live behind shared pointers, so copies of the script count together and the
// lambda can stay const and copyable. The turn runs across connections, in the order in which
// serving threads reach the lock: with two answers, three requests get the first, the second and
// the second again. The list must hold at least one answer, or at() throws.
ScriptedPeer::ScriptedPeer(std::vector<PeerAnswer> answers)
    : ScriptedPeer([answers = std::move(answers), next = std::make_shared<std::size_t>(0),
                    lock = std::make_shared<std::mutex>()](const PeerRequest&) {
        std::lock_guard guard(*lock);
        const std::size_t i = std::min(*next, answers.size() - 1);
        ++*next;
        return answers.at(i);
      }) {}

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
// acceptor starts last because it uses the listening socket and the stop pipe as soon as it runs.
ScriptedPeer::ScriptedPeer(PeerScript script) : script_(std::move(script)) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop();
}

std::string ScriptedPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Hands out a copy, since serving threads may go on appending once the lock is released.
std::vector<PeerRequest> ScriptedPeer::requests() const {
  tavrin::LockGuard lock(mutex_);
  return requests_;
}

std::size_t ScriptedPeer::requestCount() const {
  tavrin::LockGuard lock(mutex_);
  return requests_.size();
}

int ScriptedPeer::connectionCount() const {
  tavrin::LockGuard lock(mutex_);
  return connections_;
}

int ScriptedPeer::closedByClient() const {
  tavrin::LockGuard lock(mutex_);
  return closedByClient_;
}

int ScriptedPeer::closedWhileHeld() const {
  tavrin::LockGuard lock(mutex_);
  return closedWhileHeld_;
}

bool ScriptedPeer::waitUntil(const std::function<bool(const ScriptedPeer&)>& done,
                             std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  tavrin::UniqueLock lock(mutex_);
  while (true) {
    // Noted before the lock is released: an event that happens while the condition is being
    // checked changes the number, so the wait below is skipped and the event is not missed.
    const std::uint64_t seen = generation_;
    // The condition runs unlocked because the accessors it calls, such as requestCount, take
    // mutex_ themselves.
    lock.unlock();
    if (done(*this)) return true;
    lock.lock();
    while (generation_ == seen) {
      // Waking without a new generation just waits again. Once the deadline has passed with no new
      // event, the condition gets a final check and its result is returned.
      if (!changed_.waitUntil(lock, deadline) && generation_ == seen) {
        lock.unlock();
        return done(*this);
      }
    }
  }
}

void ScriptedPeer::notify() {
  ++generation_;
  changed_.notifyAll();
}

// A repeated call returns at once, so a test may stop the peer early and leave the destructor to
// call this again.
void ScriptedPeer::stop() {
  {
    tavrin::LockGuard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Frees a thread blocked in send, which does not watch the stop pipe. The descriptors are
    // still valid here, since serve removes its own from the list under this lock before closing
    // it.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  const char byte = 0;
  // One byte is enough for all threads: nobody reads it, so the pipe stays readable for each later
  // poll as well.
  [[maybe_unused]] ssize_t ignored = ::write(stopWrite_, &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  // No server starts once the acceptor has ended.
  std::vector<std::thread> servers;
  {
    tavrin::LockGuard lock(mutex_);
    // The threads are moved out and joined without the lock, because serve needs mutex_ to finish;
    // joining while holding it would deadlock.
    servers.swap(servers_);
  }
  for (std::thread& server : servers) server.join();
  ::close(listenFd_);
  ::close(stopRead_);
  ::close(stopWrite_);
}

// The stop pipe doubles as a timer: poll returns 0 when the time passes without a stop, and that
// is the case reported as true.
bool ScriptedPeer::sleepUnlessStopped(std::chrono::milliseconds time) const {
  pollfd stop{stopRead_, POLLIN, 0};
  return ::poll(&stop, 1, static_cast<int>(time.count())) == 0;
}

void ScriptedPeer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example because the client has already gone, does not end the loop.
    if (fd < 0) continue;
    // An answer goes out in several writes (head, body): without this the
    // body waits for the client's delayed acknowledgement of the head, some
    // 40 ms on every request.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tavrin::LockGuard lock(mutex_);
    // stop may have run since the poll. It has then already shut the listed connections, so a new
    // one must be closed here instead of being added.
    if (stopped_) {
      ::close(fd);
      return;
    }
    const int connection = ++connections_;
    openFds_.push_back(fd);
    servers_.emplace_back([this, fd, connection] { serve(fd, connection); });
    notify();
  }
}

// Owns fd: whatever ends the loop leads to the closing steps at the bottom. Bytes received beyond
// the current request stay in buffer, so requests sent back to back are served one after the
// other.
void ScriptedPeer::serve(int fd, int connection) {
  std::string buffer;
  int index = 0;
  bool open = true;
  // Reads more bytes; false when the client closed or the peer stops.
  auto fill = [&]() {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    if (fds[1].revents != 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // An empty buffer means the connection lay between requests. An end in the middle of a
      // request is not counted.
      if (buffer.empty()) {
        tavrin::LockGuard lock(mutex_);
        ++closedByClient_;
        notify();
      }
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };

  while (open) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;

    PeerRequest request;
    request.connection = connection;
    request.indexOnConnection = ++index;
    const std::string head = buffer.substr(0, headEnd + 4);
    const std::size_t contentLength = readRequestHead(head, request);
    while (buffer.size() < head.size() + contentLength) {
      if (!fill()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    request.body = buffer.substr(head.size(), contentLength);
    request.raw = buffer.substr(0, head.size() + contentLength);
    // Removes just this request; if two came in one read, the second is found here on the next
    // turn without waiting for the socket.
    buffer.erase(0, head.size() + contentLength);

    {
      tavrin::LockGuard lock(mutex_);
      // Recorded before the script is asked, so a test can see a request while its answer is still
      // delayed or held. The lock is released first because the script may take long or look at
      // the peer itself.
      requests_.push_back(request);
      notify();
    }
    const PeerAnswer answer = script_(request);

    // The delay comes before the other choices, so it also postpones a hang or a close without an
    // answer.
    if (answer.delay.count() > 0 && !sleepUnlessStopped(answer.delay)) break;
    if (answer.hang) {
      // Until the peer stops or the client closes (whatever else it sends
      // is read and dropped).
      while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          tavrin::LockGuard lock(mutex_);
          ++closedWhileHeld_;
          notify();
          break;
        }
      }
      break;
    }
    if (answer.noAnswer) break;
    // Raw bytes take precedence: status, headers, framing and cutAfter are then ignored, while
    // closeAfter and unsolicited still apply.
    if (!answer.raw.empty()) {
      if (!sendAll(fd, answer.raw)) break;
    } else {
      const auto [answerHead, framedBody] = buildAnswer(answer);
      if (!sendAll(fd, answerHead)) break;
      if (answer.cutAfter) {
        // Counts framed bytes. "hello" in one chunk is framed as "5\r\nhello\r\n0\r\n\r\n", so a
        // cut after 4 sends "5\r\nh"; a cut past the end sends it whole, and 0 sends the head
        // alone.
        sendAll(fd, std::string_view(framedBody).substr(0, *answer.cutAfter));
        break;
      }
      if (!sendAll(fd, framedBody)) break;
      if (answer.framing == PeerAnswer::Framing::Close) break;
    }
    if (answer.closeAfter) break;
    if (!answer.unsolicited.empty()) {
      // The pause gives the client time to finish the answer and put the connection aside before
      // the extra bytes arrive.
      if (!sleepUnlessStopped(answer.unsolicitedDelay)) break;
      sendAll(fd, answer.unsolicited);
    }
  }

  tavrin::LockGuard lock(mutex_);
  // The descriptor leaves the list and is closed under one lock. Otherwise its number could be
  // reused in between and stop would shut down an unrelated socket.
  for (auto it = openFds_.begin(); it != openFds_.end(); ++it) {
    if (*it == fd) {
      openFds_.erase(it);
      break;
    }
  }
  ::close(fd);
  notify();
}

}  // namespace tavrin::testing_support
