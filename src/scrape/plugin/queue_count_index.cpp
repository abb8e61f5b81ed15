#include "scrape/plugin/queue_count_index.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace tavrin {

namespace {

// A hash of a queue's names. Two queues with their virtual host and name
// swapped share one, as any two queues may: the lookup order's tie-break
// settles them by their bytes.
std::uint64_t namesHash(std::string_view vhost, std::string_view queue) {
  const std::hash<std::string_view> hash;
  return static_cast<std::uint64_t>(hash(vhost)) + static_cast<std::uint64_t>(hash(queue));
}

// The lookup order: by hash, then by the bytes of the virtual host and of
// the name. Negative, zero or positive as `a` comes before `b`, with it, or
// after it.
struct Key {
  std::uint64_t hash;
  std::string_view vhost;
  std::string_view queue;
};

int compare(const Key& a, const Key& b) {
  if (a.hash != b.hash) return a.hash < b.hash ? -1 : 1;
  if (const int vhosts = a.vhost.compare(b.vhost); vhosts != 0) return vhosts;
  return a.queue.compare(b.queue);
}

struct Slot {
  std::uint64_t hash;
  std::size_t sample;  // its place among the samples
};

// Moves each sample to its place in `order` (order[k].sample is the one that
// belongs at k), following each cycle of the permutation once.
void permute(std::vector<QueueCount>& samples, std::vector<Slot>& order) {
  for (std::size_t start = 0; start < samples.size(); ++start) {
    if (order[start].sample == start) continue;
    QueueCount held = std::move(samples[start]);
    std::size_t to = start;
    for (;;) {
      const std::size_t from = order[to].sample;
      order[to].sample = to;  // settled
      if (from == start) {
        samples[to] = std::move(held);
        break;
      }
      samples[to] = std::move(samples[from]);
      to = from;
    }
  }
}

}  // namespace

QueueCountIndex::QueueCountIndex(std::vector<QueueCount> samples) {
  std::vector<Slot> order(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    order[i] = {namesHash(samples[i].Vhost, samples[i].Queue), i};
  const auto keyOf = [&](const Slot& slot) {
    const QueueCount& sample = samples[slot.sample];
    return Key{slot.hash, sample.Vhost, sample.Queue};
  };
  // Hashes alone order nearly every pair, without reaching for the names.
  std::sort(order.begin(), order.end(), [&](const Slot& a, const Slot& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return compare(keyOf(a), keyOf(b)) < 0;
  });
  hashes_.resize(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) hashes_[k] = order[k].hash;
  permute(samples, order);
  order = {};

  // The samples of one queue now stand together: one entry for each.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t next = i + 1;
    for (; next < samples.size() && hashes_[next] == hashes_[i] &&
           samples[next].Vhost == samples[i].Vhost && samples[next].Queue == samples[i].Queue;
         ++next) {
      if (samples[next].Consumers != samples[i].Consumers) samples[i].Consumers.reset();
    }
    if (kept != i) {
      samples[kept] = std::move(samples[i]);
      hashes_[kept] = hashes_[i];
    }
    ++kept;
    i = next;
  }
  samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(kept), samples.end());
  hashes_.resize(kept);
  entries_ = std::move(samples);
}

const QueueCount* QueueCountIndex::find(std::string_view vhost, std::string_view queue) const {
  const Key wanted{namesHash(vhost, queue), vhost, queue};
  std::size_t low = 0;
  std::size_t high = entries_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const QueueCount& entry = entries_[middle];
    if (compare(Key{hashes_[middle], entry.Vhost, entry.Queue}, wanted) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == entries_.size()) return nullptr;
  const QueueCount& found = entries_[low];
  if (hashes_[low] != wanted.hash || found.Vhost != vhost || found.Queue != queue) return nullptr;
  return &found;
}

}  // namespace tavrin
