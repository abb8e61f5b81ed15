#include "scrape/answer/redirects.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tavrin {
namespace {

// Whether `hostname` is an address rather than a name: an IPv6 literal (no
// name holds a colon) or what the system's resolver reads as an IPv4 address
// without asking anyone, its short and hexadecimal forms included ("127.1",
// "0x7f.0.0.1"). Names that merely end like one ("evil.127.0.0.1") are
// resolved like any other, to wherever the name server says.
bool isIpAddress(const std::string& hostname) {
  in_addr v4{};
  return hostname.find(':') != std::string::npos || ::inet_aton(hostname.c_str(), &v4) != 0;
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool missingLocationFails(int status) {
  return status == 301 || status == 302 || status == 303;
}

bool leavesTls(const RequestAddress& previous, const RequestAddress& next) {
  return previous.scheme == "https" && next.scheme == "http";
}

bool sendsAuthorization(const RequestAddress& first, const RequestAddress& next) {
  const std::string parent = first.canonicalHostPort();
  const std::string sub = next.canonicalHostPort();
  if (sub == parent) return true;
  // An address has no subdomains: a name that ends in one belongs to
  // whoever its name server says.
  if (isIpAddress(first.hostname())) return false;
  return sub.size() > parent.size() &&
         sub.compare(sub.size() - parent.size(), std::string::npos, parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

std::string refererFor(const RequestAddress& previous, const RequestAddress& next) {
  if (leavesTls(previous, next)) return {};
  return previous.refererText();
}

bool drainsRedirectBody(long long contentLength) {
  // An unknown length (-1) too: reading stops at the limit all the same.
  return contentLength <= static_cast<long long>(kRedirectDrainLimit);
}

}  // namespace tavrin
