// Throughput of the listing decoder against building a whole document tree
// from the same bytes: a page of 100 queue records made from the recorded
// page's records, each with its forty-odd members.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "counted_allocations.hpp"
#include "scrape/listing/listing_decode.hpp"

namespace {

using namespace tavrin;
using bench::allocations;

// Bytes per second, and allocations per decode, as counters.
void report(benchmark::State& state, std::size_t bytes, std::int64_t allocationsBefore) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocationsBefore) /
                         static_cast<double>(state.iterations()));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

std::string readFixture(const char* name) {
  std::ifstream in(std::string(TAVRIN_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The recorded page with its records repeated up to `count`, each copy with
// a name of its own.
std::string realisticPage(std::size_t count) {
  boost::json::value page = boost::json::parse(readFixture("queues-page.json"));
  const boost::json::array recorded = page.at("items").as_array();
  boost::json::array items;
  for (std::size_t i = 0; i < count; ++i) {
    boost::json::object record = recorded[i % recorded.size()].as_object();
    record["name"] = std::string(record.at("name").as_string()) + "-" + std::to_string(i);
    items.push_back(std::move(record));
  }
  page.as_object()["items"] = std::move(items);
  page.as_object()["item_count"] = count;
  return boost::json::serialize(page);
}

const std::string& page() {
  static const std::string body = [] {
    std::string text = realisticPage(100);
    Response check;
    if (decodeListingResult(text, check) != DecodeResult::Success || check.Items.size() != 100) {
      std::fprintf(stderr, "the benchmark page does not decode\n");
      std::abort();
    }
    return text;
  }();
  return body;
}

void ListingDecode(benchmark::State& state) {
  const std::string& body = page();
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    Response response;
    benchmark::DoNotOptimize(decodeListingResult(body, response));
    benchmark::DoNotOptimize(response.Items.data());
  }
  report(state, body.size(), before);
}
BENCHMARK(ListingDecode);

void DomParse(benchmark::State& state) {
  const std::string& body = page();
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    boost::json::value tree = boost::json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  report(state, body.size(), before);
}
BENCHMARK(DomParse);

// The tree again, its memory from one arena: the kindest case for it.
void DomParseMonotonic(benchmark::State& state) {
  const std::string& body = page();
  const std::int64_t before = allocations.load();
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    boost::json::value tree = boost::json::parse(body, &arena);
    benchmark::DoNotOptimize(tree);
  }
  report(state, body.size(), before);
}
BENCHMARK(DomParseMonotonic);

}  // namespace

BENCHMARK_MAIN();
