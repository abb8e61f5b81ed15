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

// Written to standard output, in one write, after a failed decode.
inline constexpr std::string_view kDecodeFailureLine = "Can not unmarshal JSON\n";
