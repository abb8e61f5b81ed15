#pragma once
// The answer of a broker node's Prometheus plugin to
// /metrics/detailed?family=queue_consumer_count, read in the Prometheus text
// format (version 0.0.4): the consumer count of each queue of the node, and
// the name of the node that answered.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/plugin/queue_count_index.hpp"
#include "scrape/transport/deadline.hpp"

namespace tavrin {

struct PluginAnswer {
  // The rabbitmq_node label of every rabbitmq_identity_info sample, in the
  // order of the answer: the node that answered (readPlugin fails an answer
  // that names more than one).
  std::vector<std::string> Nodes;
  // The rabbitmq_detailed_queue_consumers samples by their vhost and queue
  // labels: the count of a queue given twice is unknown unless every sample
  // of it gives the same.
  QueueCountIndex Queues;
};

// What answers a plugin's request, as the deadline's line names it.
inline constexpr std::string_view kPluginService = "Prometheus plugin";

// The most consumer counts one answer may hold: five times the queues of
// the largest cluster we argue for (about 200,000). An answer past it fails
// with its own line; what it holds would take memory and time past any
// scrape's.
inline constexpr std::size_t kMaxSeriesKept = 1'000'000;

// The failure's text: the answer is not in the text format, and which line
// shows it (counted from 1).
//   the answer is not in the Prometheus text format (line 3)
// or the answer holds more than kMaxSeriesKept consumer counts
//   the answer holds more than 1000000 queue consumer counts, the most one answer may hold
// or the deadline (if any) passed while it was read:
//   gave up waiting for the Prometheus plugin after 2.001s (scrape timeout 2s)
//
// What is read (docs/contract.md, C-plugin-counts, has the rules whole):
// - Lines end with a line feed, or with a carriage return and a line feed;
//   the last line may lack its end. Blank lines, and blanks (spaces, tabs)
//   at either end of a line, are ignored. A line whose first other byte is
//   '#' is a comment; "# HELP NAME DOC" and "# TYPE NAME TYPE" are checked.
// - Three families are used, named exactly: rabbitmq_identity_info (its
//   rabbitmq_node label: the node that answered), rabbitmq_build_info (its
//   rabbitmq_version label) and rabbitmq_detailed_queue_consumers (its vhost
//   and queue labels and its value). A line of these families, or a HELP or
//   TYPE line naming one, that is not of the format fails the answer. A line
//   of any other family, or with no metric name, is passed over whatever it
//   holds (a raw line feed in a label value of RabbitMQ 3.10 leaves such
//   lines); but an answer that names no node and has such a line fails at
//   the first of them: an HTML or JSON page is no plugin's answer.
// - A label value's escapes \\, \" and \n are decoded; a backslash before
//   any other byte stands for itself.
// - The label set of a consumer count (between the first '{' after the name
//   and the last '}' of the line) is read two ways: as the text format, and
//   as RabbitMQ 3.10 writes it, vhost="V",queue="N" with V and N as they are.
//   The answer's rabbitmq_version tells which one names the queue: up to
//   3.10, as written; from 3.13 on, the text format. Without one version to
//   go by (none, several, 3.11 or 3.12), a label set that the two readings
//   read as two different queues counts for neither: both are unknown.
// - A queue given twice (same vhost and name) keeps its count when every
//   sample gives the same whole number, and is unknown otherwise.
//
// One pass over the body, then the index of the kept samples: time grows
// with the body's size and, by a logarithmic factor, with the number of
// queues; the deadline is looked at every 256 KiB read and once more after
// the index. Running out of memory throws std::bad_alloc.
Result<PluginAnswer> readPluginAnswer(std::string_view body,
                                      const ScrapeDeadline* deadline = nullptr);

}  // namespace tavrin
