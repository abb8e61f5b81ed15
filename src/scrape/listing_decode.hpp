#pragma once
// The management API's queue listing, decoded without building a tree.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct QueueItem {
  std::int64_t Consumers = 0;
  std::string Name;
  std::string Node;
};

struct Response {
  std::vector<QueueItem> Items;
};

// Fills `response` (expected empty) from `body`. True on success; on a kind
// error `Items` still holds every record decoded; on a syntax error it stays
// empty.
bool decodeListing(std::string_view body, Response& response);

// The same, telling the two kinds of failure apart: a body that is not JSON
// at all (no records) from a listing with values of the wrong kind.
enum class DecodeResult { Success, KindError, SyntaxError };
DecodeResult decodeListingResult(std::string_view body, Response& response);

// Written to standard output, in one write, after a failed decode.
inline constexpr std::string_view kDecodeFailureLine = "Can not unmarshal JSON\n";
