#pragma once
// The rules for following a redirect: which answers redirect, which are not
// followed, where the Authorization header may go, what the Referer says, how
// much of a redirect body is read so that its connection can be reused. The
// loop that follows them is the transport's get()
// (transport/management_transport.cpp).

#include <cstddef>
#include <string>

#include "scrape/address/request_address.hpp"

namespace tavrin {

// The most requests of one chain, the first included: the tenth redirect
// ends it, and its line says so with this number (docs/contract.md,
// C-redirects, C-redirect-lines).
inline constexpr int kMaxRequestsPerChain = 10;
inline constexpr std::size_t kRedirectDrainLimit = 2048;

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int status);

// A 301, 302 or 303 without Location fails the request; a 307 or 308
// without it is the final answer.
bool missingLocationFails(int status);

// A redirect from https to http is not followed: the request it would make,
// credentials and all, would cross the network in clear.
bool leavesTls(const RequestAddress& previous, const RequestAddress& next);

// The Authorization header goes to `next` only when its host and port equal
// those of `first`, or, when first's host is a name (not an IPv4 or IPv6
// address), next's host is a subdomain of it with the same port (a missing
// port counts as the scheme's).
bool sendsAuthorization(const RequestAddress& first, const RequestAddress& next);

// The Referer for a request to `next` redirected from `previous`: previous
// without user information and fragment; empty (no header) from https to http.
std::string refererFor(const RequestAddress& previous, const RequestAddress& next);

// A redirect body of this announced length (-1: unknown) is drained: read up
// to the drain limit and thrown away. A longer one is left unread.
bool drainsRedirectBody(long long contentLength);

}  // namespace tavrin
