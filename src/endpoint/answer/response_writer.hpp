#pragma once
// Where a handler writes its answer: the half of what the HTTP service hands
// to a handler that the answer framing (answer_framing.hpp) fills in. The
// other half is the request (request/incoming_request.hpp).

#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrin {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Body bytes; they fill the answer buffer first. Once sending to the
  // client has failed, every later write fails and sends nothing.
  virtual WriteResult write(std::string_view bytes) = 0;
  // Before the first byte goes out: the status (200 unless set) and headers.
  virtual void setStatus(int code) = 0;
  virtual void setHeader(std::string name, std::string value) = 0;
  // Gives up the answer after the handler failed. When none of it has gone
  // out yet, what was written is dropped, so that the handler can still
  // answer with a status and an empty body (true). Otherwise the connection
  // closes once the handler returns, without ending the body, so that the
  // client sees an answer cut short rather than a complete one (false).
  virtual bool abandon() = 0;
};

}  // namespace tavrin
