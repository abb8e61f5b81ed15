/*
 * libcurl calls the static callbacks while the transfer runs, each getting the Transfer back
 * through its user pointer. The header callback feeds the head until it is complete, then
 * headDone() settles whether the body is read, drained or left unread, and the body callback
 * follows that choice. ending() runs afterwards and turns the collected state and libcurl's result
 * into a final answer, a redirect or a failure. It relies on headDone() having filled `next` for a
 * redirect with a Location.
 */
#include "scrape/transport/transfer.hpp"

#include <chrono>
#include <new>
#include <string_view>

#include "scrape/address/password_masking.hpp"
#include "scrape/answer/redirects.hpp"
#include "scrape/transport/deadline.hpp"
#include "text/quote.hpp"

namespace tavrin::detail {

void Transfer::headDone() {
  const int status = head.status;
  if (isRedirectStatus(status)) {
    if (!head.location || head.location->empty()) {
      if (missingLocationFails(status)) {
        body.leaveUnread();
      } else {
        body.readWhole(false);
      }
      return;
    }
    next = resolveAddress(address, *head.location);
    // A Location that does not parse ends the chain: nothing of its body is
    // wanted then.
    if (*next && drainsRedirectBody(head.announcedLength())) {
      body.drain();
    } else {
      body.leaveUnread();
    }
    return;
  }
  body.readWhole(head.gzipped());
}

// Returning less than `length` makes libcurl abort with a write error, so 0 is how this callback
// stops a transfer on purpose. ending() then finds the real cause in the head and body.
std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // No exception may leave here: it would unwind through libcurl.
  try {
    if (!transfer.head.take(std::string_view(data, length))) {
      // Trailers past the cap stop the transfer, and close its connection.
      return transfer.head.trailersTooLarge() ? 0 : length;
    }
    transfer.headDone();
  } catch (const std::bad_alloc&) {
    transfer.outOfMemory = true;
    return 0;
  }
  // An answer left unread closes its connection.
  return transfer.body.isLeftUnread() ? 0 : length;
}

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return transfer.body.take(std::string_view(data, length)) ? length : 0;
}

// libcurl calls this once the connection and its handshakes are done, just before it writes the
// request. From here on the handshake watch no longer applies.
int Transfer::onConnected(void* user, char*, char*, int, int) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  transfer.requestSent = true;
  transfer.tls.requestSent();
  return CURL_PREREQFUNC_OK;
}

Result<TransferEnd, FetchFailure> Transfer::ending(CURLcode result) {
  // libcurl does not fill the buffer for every error; its first byte is then still zero and the
  // general text for the code serves.
  const std::string failure =
      errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(result));
  if (!head.complete) {
    // libcurl is content but no complete head came, so success here is still a failure.
    if (result == CURLE_OK) return sendFailed("malformed HTTP response");
    if (tls.timedOut()) return sendFailed("TLS handshake timeout");
    if (tls.plainHttpAnswer(result)) {
      return sendFailed("http: server gave HTTP response to HTTPS client");
    }
    if (headerLineTooLong(result, errors)) return sendFailed(kHeaderLineTooLong);
    return sendFailed(failure);
  }
  if (head.trailersTooLarge()) return sendFailed(kTrailersTooLarge);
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
    return TransferEnd::Redirect;
  }
  // Unlike sendFailed(), this keeps the status, since the head was read.
  auto bodyFailed = [this](std::string_view cause) {
    return FetchFailure{{std::string(cause)}, FetchFailure::BodyFailed, head.status};
  };
  // The body's own failure comes before `result`: a refused piece also makes libcurl report a
  // write error, which would hide the cause.
  if (body.failure()) return bodyFailed(*body.failure());
  if (result != CURLE_OK) return bodyFailed(failure);
  if (std::optional<std::string> broken = body.finish()) return bodyFailed(*broken);
  return TransferEnd::Final;
}

FetchFailure sendFailed(std::string cause) {
  return FetchFailure{{std::move(cause)}, FetchFailure::SendFailed};
}

FetchFailure deadlinePassed(const ScrapeDeadline& deadline, std::string_view service) {
  return FetchFailure{{deadline.giveUpCause(ScrapeDeadline::Clock::now(), service)},
                      FetchFailure::DeadlinePassed};
}

}  // namespace tavrin::detail
