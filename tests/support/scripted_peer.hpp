#pragma once
// A scripted HTTP/1.1 server on the loopback address, for tests of anything
// that sends HTTP requests: it records every request byte for byte, with the
// TCP connection it came on, and answers each from a script.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "locking.hpp"

namespace tavrin::testing_support {

struct PeerRequest {
  std::string raw;  // head and body as received
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  int connection = 0;         // which accepted connection, counting from 1
  int indexOnConnection = 0;  // which request on that connection, counting from 1

  // First value of a header, compared without case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct PeerAnswer {
  enum class Framing {
    Length,   // Content-Length (added unless the headers give one)
    Chunked,  // Transfer-Encoding: chunked, in chunks of chunkSize bytes
    Close,    // no length: the body ends when the peer closes
  };

  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::Length;
  std::size_t chunkSize = 0;           // 0: the whole body in one chunk
  bool gzip = false;                   // send the body gzip-encoded, with Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait before answering
  // Close the connection after this many bytes of the body as framed on the
  // wire (the head is sent whole).
  std::optional<std::size_t> cutAfter;
  bool closeAfter = false;  // close the connection once answered
  bool noAnswer = false;    // close the connection without answering
  bool hang = false;        // never answer; the connection stays open until the peer stops
                            // or the client closes it
  std::string raw;          // when not empty: sent as it stands instead of a built answer
  // Sent on the connection once it lies idle after the answer.
  std::string unsolicited;
  std::chrono::milliseconds unsolicitedDelay{50};

  static PeerAnswer ok(std::string body);
  // `bytes` sent as they stand, then the connection closes.
  static PeerAnswer verbatim(std::string bytes);
  static PeerAnswer redirect(int status, std::string location);
};

using PeerScript = std::function<PeerAnswer(const PeerRequest&)>;

class ScriptedPeer {
 public:
  // Every request is answered by `script`, called on the connection's thread.
  explicit ScriptedPeer(PeerScript script);
  // Requests are answered in turn; the last answer repeats.
  explicit ScriptedPeer(std::vector<PeerAnswer> answers);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  std::vector<PeerRequest> requests() const;
  std::size_t requestCount() const;
  int connectionCount() const;  // connections accepted
  int closedByClient() const;   // connections the client closed while they lay idle
  int closedWhileHeld() const;  // connections the client closed while a hang held them

  // Waits until `done` holds for the peer's state (checked after every event).
  bool waitUntil(const std::function<bool(const ScriptedPeer&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops accepting, closes every connection and joins the threads.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  bool sleepUnlessStopped(std::chrono::milliseconds time) const;
  // After each change of state.
  void notify() REQUIRES(mutex_);

  PeerScript script_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopRead_ = -1;
  int stopWrite_ = -1;

  mutable tavrin::Mutex mutex_;
  mutable tavrin::ConditionVariable changed_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::vector<PeerRequest> requests_ GUARDED_BY(mutex_);
  std::vector<int> openFds_ GUARDED_BY(mutex_);
  int connections_ GUARDED_BY(mutex_) = 0;
  int closedByClient_ GUARDED_BY(mutex_) = 0;
  int closedWhileHeld_ GUARDED_BY(mutex_) = 0;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::thread acceptor_;
  std::vector<std::thread> servers_ GUARDED_BY(mutex_);
};

// A gzip member holding `bytes` in stored (uncompressed) deflate blocks.
std::string gzipStored(std::string_view bytes);
// `text` as one gzip member at zlib's best compression; empty if zlib fails.
std::string gzipDeflated(const std::string& text);

}  // namespace tavrin::testing_support
