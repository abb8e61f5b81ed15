#pragma once
// One management API request as the scrape builds it: the listing's address,
// parsed, and the credentials it carries. A plain value; the transport sends
// it as it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "scrape/address/request_address.hpp"

namespace tavrin {

struct ApiRequest {
  RequestAddress address;
  std::string authorization;  // the Authorization header's value; empty: none
};

// `url` + "/api/queues?page=1" + "&name=" + `consumer`, nothing escaped (a
// space in the consumer travels as %20 only on the request line, as
// RequestAddress::requestTarget writes it).
std::string makeUri(std::string_view url, std::string_view consumer);

// `url` + "/api/queues?page=" + `page` + "&page_size=" + `pageSize` +
// "&name=" + `consumer`, nothing escaped, as makeUri.
std::string listingPageAddress(std::string_view url, std::string_view consumer, std::int64_t page,
                               std::int64_t pageSize);

// A GET with no body of the address; fails with "parse \"...\": ...".
Result<ApiRequest> buildGetRequest(std::string_view address);

// Sets the Authorization header, replacing any earlier one.
void setBasicAuth(ApiRequest& request, std::string_view username, std::string_view password);

}  // namespace tavrin
