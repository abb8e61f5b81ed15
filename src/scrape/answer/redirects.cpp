#include "scrape/answer/redirects.hpp"

namespace tavrin {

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
