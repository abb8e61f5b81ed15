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
  std::string accept;         // the Accept header's value; empty: none
  // What answers the request, as a line about waiting for it names it.
  std::string_view service = "management API";
};

// The address of one page of the queue listing: `url` + "/api/queues?page="
// + `page` + "&page_size=" + `pageSize` + "&" + `parameters` + "&name=" +
// `consumer`, nothing escaped but a + in the consumer, written %2B (a space
// in the consumer travels as %20 only on the request line, as
// RequestAddress::requestTarget writes it). Without a page size (0) the
// address asks for none, and the broker lists its default number of
// records: makeUri(url, consumer) is the listing's first page as the scrape
// first asks for it. Without a page (0) it asks for no paging, and the
// broker lists every queue it has; without parameters (empty) there are none
// before the name.
std::string makeUri(std::string_view url, std::string_view consumer, std::int64_t page = 1,
                    std::int64_t pageSize = 0, std::string_view parameters = {});

// A GET with no body of the address; fails with "parse \"...\": ...".
Result<ApiRequest> buildGetRequest(std::string_view address);

// Sets the Authorization header, replacing any earlier one.
void setBasicAuth(ApiRequest& request, std::string_view username, std::string_view password);

}  // namespace tavrin
