#pragma once
// Consumer counts of queues, found by virtual host and queue name: each
// queue once, with the one count every sample of it agrees on, or unknown.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// A queue's consumer count.
struct QueueCount {
  std::string Vhost;
  std::string Queue;
  // Empty when unknown: not a whole number from 0 to 2^63-1, or given
  // differently by two samples.
  std::optional<std::int64_t> Consumers;
};

class QueueCountIndex {
 public:
  QueueCountIndex() = default;

  // One entry per virtual host and name among `samples`: the count when
  // every sample of that queue gives the same one, unknown otherwise (any of
  // them may be the true one). Time grows as n log n in the number of
  // samples, whatever their names: a lookup order by a hash of the names
  // with their bytes to break ties, so that names made to share a hash cost
  // comparisons of their bytes and nothing more. Keeps the entries and a
  // hash of each.
  explicit QueueCountIndex(std::vector<QueueCount> samples);

  // The queue `queue` of `vhost`, or null; log n comparisons.
  const QueueCount* find(std::string_view vhost, std::string_view queue) const;

  // Every entry, in the lookup order: no order a reader may rely on.
  const std::vector<QueueCount>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<QueueCount> entries_;
  std::vector<std::uint64_t> hashes_;  // of each entry's names; ascending
};

}  // namespace tavrin
