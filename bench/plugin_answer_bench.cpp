// Reading a broker node's Prometheus plugin answer: generated answers in
// the plugin's own shape for 11,900 and for 100,000 queues, read with
// readPluginAnswer, beside the floor of any reading of them (finding the
// line feeds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "counted_allocations.hpp"
#include "scrape/plugin/plugin_answer.hpp"

namespace {

using namespace tavrin;
using bench::allocatedBytes;
using bench::allocations;

// An answer as a 3.10 node's plugin writes it for `queues` queues: the
// consumer family first, in the node's own (unsorted) order, then the build,
// identity and telemetry families. Five queues in every 119 are named
// bench_other_..., as in bench/listing.sh's 10,000 matching among 11,900;
// one in ten has consumers.
std::string pluginAnswer(std::size_t queues) {
  std::vector<std::size_t> order(queues);
  for (std::size_t i = 0; i < queues; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(25));
  std::string body =
      "# TYPE rabbitmq_detailed_queue_consumers gauge\n"
      "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue\n";
  char line[160];
  for (const std::size_t i : order) {
    const char* kind = i % 119 < 100 ? "listing" : "other";
    const int n = std::snprintf(line, sizeof line,
                                "rabbitmq_detailed_queue_consumers{vhost=\"/\",queue=\"bench_%s_"
                                "%06zu\"} %zu\n",
                                kind, i, i % 10 == 0 ? i % 7 + 1 : 0);
    body.append(line, static_cast<std::size_t>(n));
  }
  body +=
      "# TYPE rabbitmq_build_info untyped\n"
      "# HELP rabbitmq_build_info RabbitMQ & Erlang/OTP version info\n"
      "rabbitmq_build_info{rabbitmq_version=\"3.10.8\",prometheus_plugin_version=\"3.10.8\","
      "prometheus_client_version=\"4.9.1\",erlang_version=\"25.2.3\"} 1\n"
      "# TYPE rabbitmq_identity_info untyped\n"
      "# HELP rabbitmq_identity_info RabbitMQ node & cluster identity info\n"
      "rabbitmq_identity_info{rabbitmq_node=\"rabbit@bench\",rabbitmq_cluster=\"rabbit@bench\","
      "rabbitmq_cluster_permanent_id=\"rabbitmq-cluster-id-W9WOK6eMzod8uqGES4SFbg\"} 1\n"
      "# TYPE telemetry_scrape_duration_seconds summary\n"
      "# HELP telemetry_scrape_duration_seconds Scrape duration\n"
      "telemetry_scrape_duration_seconds_count{registry=\"detailed\",content_type=\"text/plain; "
      "version=0.0.4\"} 6\n"
      "telemetry_scrape_duration_seconds_sum{registry=\"detailed\",content_type=\"text/plain; "
      "version=0.0.4\"} 0.018876201\n";
  return body;
}

const std::string& answerOf(std::size_t queues) {
  static const std::string small = pluginAnswer(11900);
  static const std::string large = pluginAnswer(100000);
  const std::string& body = queues == 11900 ? small : large;
  static const bool checked = [] {
    for (const std::string* b : {&small, &large}) {
      const Result<PluginAnswer> answer = readPluginAnswer(*b);
      if (!answer || answer->Nodes.size() != 1 ||
          (answer->Queues.size() != 11900 && answer->Queues.size() != 100000)) {
        std::fprintf(stderr, "the benchmark answer does not read\n");
        std::abort();
      }
    }
    return true;
  }();
  (void)checked;
  return body;
}

// What the answer keeps: its entries with a hash each, and the names too
// long for a string's own buffer.
std::size_t keptBytes(const PluginAnswer& answer) {
  const std::vector<QueueCount>& entries = answer.Queues.entries();
  std::size_t bytes =
      entries.capacity() * sizeof(QueueCount) + entries.size() * sizeof(std::uint64_t);
  for (const QueueCount& q : entries) {
    if (q.Vhost.capacity() > 15) bytes += q.Vhost.capacity() + 1;
    if (q.Queue.capacity() > 15) bytes += q.Queue.capacity() + 1;
  }
  return bytes;
}

void PluginAnswerRead(benchmark::State& state) {
  const std::string& body = answerOf(static_cast<std::size_t>(state.range(0)));
  const std::int64_t allocationsBefore = allocations.load();
  const std::int64_t bytesBefore = allocatedBytes.load();
  std::size_t kept = 0;
  for (auto _ : state) {
    Result<PluginAnswer> answer = readPluginAnswer(body);
    benchmark::DoNotOptimize(answer->Queues.entries().data());
    kept = keptBytes(*answer);
  }
  const auto perRead = [&](std::int64_t total) {
    return benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
  };
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["allocs"] = perRead(allocations.load() - allocationsBefore);
  state.counters["alloc_bytes"] = perRead(allocatedBytes.load() - bytesBefore);
  state.counters["kept_bytes"] = static_cast<double>(kept);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(PluginAnswerRead)->Arg(11900)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: every line feed of the body found, nothing else.
void FindLineFeeds(benchmark::State& state) {
  const std::string& body = answerOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(body.begin(), body.end(), '\n'));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(FindLineFeeds)->Arg(11900)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
