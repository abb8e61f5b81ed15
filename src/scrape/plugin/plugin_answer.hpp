#pragma once
// The answer of a broker node's Prometheus plugin to
// /metrics/detailed?family=queue_consumer_count, read in the Prometheus text
// format (version 0.0.4): the consumer count of each queue of the node, and
// the name of the node that answered.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scrape/plugin/queue_count_index.hpp"

namespace tavrin {

struct PluginAnswer {
  // The rabbitmq_node label of every rabbitmq_identity_info sample, in the
  // order of the answer: the node (or nodes) that answered.
  std::vector<std::string> Nodes;
  // The rabbitmq_detailed_queue_consumers samples by their vhost and queue
  // labels: the count of a queue given twice is unknown unless every sample
  // of it gives the same.
  QueueCountIndex Queues;
};

// The failure's text: the answer is not in the text format, and which line
// shows it (counted from 1).
//   the answer is not in the Prometheus text format (line 3)
//
// What is read:
// - Lines end with a line feed, or with a carriage return and a line feed;
//   the last line may lack its end. Blank lines, and blanks (spaces, tabs)
//   at either end of a line, are ignored.
// - A line whose first other byte is '#' is a comment. "# HELP NAME DOC"
//   must name a metric; "# TYPE NAME TYPE" must name a metric and one of
//   counter, gauge, histogram, summary, untyped, and nothing more. Any other
//   comment ("#HELP" without a blank is one) is skipped unread.
// - Every other line is a sample: a metric name, optionally a label set
//   `{name="value",...}` (labels in any order, an optional trailing comma,
//   blanks around every token), a value (sample_value.hpp) and an optional
//   timestamp. Anything else on any line fails the whole answer: a page
//   that is not this format (HTML, JSON), a broken label set, a quote left
//   open at the end of its line, a bad value.
// - Only two families are kept, named exactly: rabbitmq_identity_info (its
//   rabbitmq_node label) and rabbitmq_detailed_queue_consumers (its vhost
//   and queue labels and its value). Their other labels, and every other
//   family's lines, are checked and dropped; a dropped line costs no memory.
// - A label value's escapes \\, \" and \n are decoded. A backslash before
//   any other byte stands for itself, and that byte is read as usual. The
//   decoded bytes are kept as they are, UTF-8 or not: the broker refuses
//   queue names that are not.
// - The label set of a rabbitmq_detailed_queue_consumers sample is what lies
//   between the first '{' after the name and the last '}' of the line, read
//   two ways: as the text format (when it is that, whole), and as the layout
//   vhost="V",queue="N" with V and N taken as they are (when the text
//   between its opening vhost=" and its closing quote holds ",queue="
//   exactly once). RabbitMQ 3.10's plugin writes label values without
//   escaping them, so that a quote in a name breaks the format's reading
//   (quo"te) and a backslash reads as an escape (a\nb): the second reading
//   names that queue as it is. Newer brokers escape, and the first reading
//   decodes. The sample counts for the queue each reading names; where the
//   two differ, a queue of either name that another sample counts otherwise
//   is unknown by the rule below, never given a wrong count. A label set
//   that neither reading reads names nothing; a line without its '}' fails
//   the answer.
// - Every other family, rabbitmq_identity_info included, is read strictly:
//   a broken label set fails the answer, and the same needed label given
//   twice in one kept sample too (which of the two is meant cannot be told).
// - A kept sample without its needed labels names nothing and is dropped.
// - A queue given twice (same vhost and name) keeps its count when every
//   sample gives the same whole number, and is unknown otherwise: either
//   sample may be the true one (queue_count_index.hpp).
//
// One pass over the body, then the index of the kept samples: time grows
// with the body's size and, by a logarithmic factor, with the number of
// queues; memory holds the kept names and counts only. Running out of
// memory throws std::bad_alloc.
Result<PluginAnswer> readPluginAnswer(std::string_view body);

}  // namespace tavrin
