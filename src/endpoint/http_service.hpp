#pragma once
// The HTTP service: plain-TCP HTTP/1.x on one listen address, one thread of
// execution per connection, answers framed from a 2,048-byte buffer.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/router.hpp"
#include "error.hpp"

namespace tavrin {

class DiagnosticLog;

class HttpService {
 public:
  // Serves with `router`; the accept errors it retries, and what its
  // connections tell (a failing handler, a query with a semicolon, a
  // connection it fails), go to `log`. The connections it accepts outlive
  // it, and use `router` and `log` for as long as they run: both must live
  // as long as any connection may.
  HttpService(std::string listenAddress, const Router& router, DiagnosticLog& log);
  // Opens the listener and accepts until a failure that is not retried;
  // returns only then, always with an error.
  Error start();

  // Called once the listener is open, with the port it listens on, before
  // the first accept.
  void onListening(std::function<void(unsigned short port)> callback) {
    onListening_ = std::move(callback);
  }

 private:
  std::string listenAddress_;
  const Router& router_;
  DiagnosticLog& log_;
  std::function<void(unsigned short)> onListening_;
};

// The pause after a temporary accept failure: 5 ms after the first, doubled
// after each further one in a row, at most 1 s. `previous` is zero after a
// successful accept.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A pause in short form: "5ms", "640ms", "1s".
std::string delayText(std::chrono::milliseconds delay);

// Whether an accept failure (an errno value) is retried after a pause.
bool isTemporaryAcceptError(int code);

}  // namespace tavrin
