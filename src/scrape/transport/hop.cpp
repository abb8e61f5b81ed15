/*
 * Takes in one answer through libcurl's callbacks and sorts the outcome into a final answer, a
 * redirect or a failure. The header callback fills the head and, once that is complete, settles
 * whether the body is read whole, drained or let go; the body callback follows that choice. The
 * state they leave is judged by ending, once the transfer has its result.
 */
#include "scrape/transport/hop.hpp"

#include <chrono>
#include <new>
#include <string_view>

#include "scrape/address/password_masking.hpp"
#include "scrape/answer/redirects.hpp"
#include "scrape/transport/deadline.hpp"
#include "text/quote.hpp"

namespace tavrin::detail {

void Hop::headDone() {
  const int status = head.status;
  if (isRedirectStatus(status)) {
    if (!head.location || head.location->empty()) {
      if (missingLocationFails(status)) {
        body.letGo();
      } else {
        body.readWhole(false);
      }
      return;
    }
    // An address that does not parse is kept too: ending quotes its error.
    next = resolveAddress(address, *head.location);
    if (!*next) {
      body.letGo();
    } else if (drainsRedirectBody(head.announcedLength())) {
      body.drain();
    } else {
      body.letGo();
    }
    return;
  }
  body.readWhole(head.gzipped());
}

std::size_t Hop::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  // No exception may leave here: it would unwind through libcurl.
  try {
    if (!hop.head.take(std::string_view(data, length))) return length;
    hop.headDone();
  } catch (const std::bad_alloc&) {
    // Returning 0 makes libcurl stop the transfer, as for a body let go; the flag tells the two
    // apart.
    hop.outOfMemory = true;
    return 0;
  }
  // An answer let go unread closes its connection.
  return hop.body.lettingGo() ? 0 : length;
}

std::size_t Hop::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const std::size_t length = size * count;
  return hop.body.take(std::string_view(data, length)) ? length : 0;
}

int Hop::onConnected(void* user, char*, char*, int, int) {
  Hop& hop = *static_cast<Hop*>(user);
  // libcurl calls this once the connection is up, TLS included, and just before it sends the
  // request.
  hop.requestSent = true;
  hop.tls.requestSent();
  return CURL_PREREQFUNC_OK;
}

Result<HopEnd, FetchFailure> Hop::ending(CURLcode result) {
  // libcurl may leave the error buffer empty; the result code's general text then stands in.
  const std::string failure =
      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
  if (!head.complete) {
    if (result == CURLE_OK) return sendFailed("malformed HTTP response");
    // Asked before the general failure, which would only say that a callback aborted the transfer.
    if (tls.timedOut()) return sendFailed("TLS handshake timeout");
    if (tls.plainHttpAnswer(result)) {
      return sendFailed("http: server gave HTTP response to HTTPS client");
    }
    if (headerLineTooLong(result, errors)) return sendFailed(kHeaderLineTooLong);
    return sendFailed(failure);
  }
  if (isRedirectStatus(head.status) && (!head.location || head.location->empty())) {
    if (missingLocationFails(head.status)) {
      return sendFailed(std::to_string(head.status) + " response missing Location header");
    }
  } else if (isRedirectStatus(head.status)) {
    if (!*next) {
      return sendFailed("failed to parse Location header " +
                        quoteText(redactedAddressText(*head.location)) + ": " + next->error().text);
    }
    // Whatever became of the drained body, the redirect stands.
    return HopEnd::Redirect;
  }
  auto bodyFailed = [this](std::string_view cause) {
    return FetchFailure{{std::string(cause)}, FetchFailure::BodyFailed, head.status};
  };
  // The body's own failure goes first: a refused chunk also makes libcurl report a write error,
  // which would hide the cause.
  if (body.failure()) return bodyFailed(*body.failure());
  if (result != CURLE_OK) return bodyFailed(failure);
  if (std::optional<std::string> broken = body.finish()) return bodyFailed(*broken);
  return HopEnd::Final;
}

FetchFailure sendFailed(std::string cause) {
  return FetchFailure{{std::move(cause)}, FetchFailure::SendFailed};
}

FetchFailure deadlinePassed(const ScrapeDeadline& deadline) {
  return FetchFailure{{deadline.giveUpCause(ScrapeDeadline::Clock::now())},
                      FetchFailure::DeadlinePassed};
}

}  // namespace tavrin::detail
