// rss_bench.cpp: reading and rewriting 1,000 RSS sources and 10,000 items, as the list answers and
// the snapshot member carry them, next to Boost.JSON's plain parse and serialize of the same text.
// One thread; items per second are records per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/rss.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Compares typed reading and writing of RSS record lists with a plain Boost.JSON round trip of the
// same array. sources_text and items_text fill the records and array_text joins them into one JSON
// array, which sources() and items() build once and keep. value_path and content_path are
// templates over the record type, so both lists go through the same loop and differ in the data
// alone. Each benchmark ends in set_counts, whose record count must match the text it is given.
constexpr int kSources = 1000;
constexpr int kItems = 10000;

// Relies on write_json appending to out rather than replacing it, so the whole array grows in one
// string.
template <typename T>
std::string array_text(const std::vector<T>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        // The comma goes before each record but the first, so one record gets none and an empty
        // vector gives "[]".
        if (i > 0) out += ',';
        records[i].write_json(out);
    }
    out += ']';
    return out;
}

std::string sources_text() {
    std::vector<RssSourceDto> sources;
    for (int i = 0; i < kSources; ++i) {
        RssSourceDto source;
        source.source_id = "rss-" + std::to_string(i);
        source.url = "https://feeds.example.test/podcast/" + std::to_string(i) + "/episodes.xml?format=rss";
        // The quotes must be escaped on writing and unescaped on reading, so no source name can be
        // copied through unchanged.
        source.name = "A feed with a \"quoted\" name #" + std::to_string(i);
        source.queue_id = "default";
        source.save_dir = "/Users/someone/Downloads/Podcasts";
        source.interval_minutes = 15 + i % 60;
        // Alternates a pattern with an empty string, so half the sources carry text here.
        source.include_pattern = i % 2 == 0 ? "(?i)1080p|2160p" : "";
        source.size_max_bytes = 4294967296LL;
        source.last_fetch_at = 1714567890 + i;
        source.last_success_at = 1714567800 + i;
        source.position = i;
        source.unread_count = i % 17;
        sources.push_back(std::move(source));
    }
    return array_text(sources);
}

std::string items_text() {
    std::vector<RssItemDto> items;
    for (int i = 0; i < kItems; ++i) {
        RssItemDto item;
        // Spreads the items over the existing sources, ten to each: item 1234 belongs to rss-234.
        item.source_id = "rss-" + std::to_string(i % kSources);
        // The base has twelve digits, so the last group of the id keeps that length for every
        // item: item 42 ends in 100000000042.
        item.guid = "urn:uuid:6f1c2d0e-9a4b-4c3d-8e7f-" + std::to_string(100000000000 + i);
        // Mixes a backslash, quotes and a two-byte UTF-8 character, so titles exercise both
        // escaping and non-ASCII text. A hex escape takes in any hex digits that follow it, so
        // text added after the last one needs a separate literal.
        item.title = "Episode " + std::to_string(i) + ": a title with \\ and \"quotes\" and \xc3\xa9";
        item.link = "https://feeds.example.test/episodes/" + std::to_string(i);
        item.enclosure_url = "https://cdn.example.test/media/" + std::to_string(i) + ".mp3";
        item.enclosure_length = 73400320 + i;
        item.pub_date = 1714500000 + i * 60;
        item.fetched_at = 1714567890;
        item.status = i % 4;
        item.task_id = i % 3 == 0 ? "task-" + std::to_string(i) : "";
        item.episode_key = "s01e" + std::to_string(i % 100);
        items.push_back(std::move(item));
    }
    return array_text(items);
}

// Built on the first call and returned by reference afterwards, so all three source benchmarks
// work on the same bytes.
const std::string& sources() {
    static const std::string text = sources_text();
    return text;
}
const std::string& items() {
    static const std::string text = items_text();
    return text;
}

// Bytes are those of the input array, counted once per iteration, whatever a path writes out; that
// keeps the rates of the three paths comparable.
void set_counts(benchmark::State& state, const std::string& text, int records) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * records);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_BoostParseSerialize_Sources(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(sources())));
    set_counts(state, sources(), kSources);
}

void BM_BoostParseSerialize_Items(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(items())));
    set_counts(state, items(), kItems);
}

// The host's path for a list answer: the result parsed into a value, the records read from it,
// and the list written for the client.
template <typename T>
void value_path(benchmark::State& state, const std::string& text, int records) {
    std::string out;
    for (auto _ : state) {
        auto value = json_text::parse_value(text);
        // Reads the whole array in one call; the value it comes from lives to the end of the
        // iteration, so freeing it is timed too.
        auto list = T::vec_from_value(*value);
        out.clear();
        // The list is written as a named member, so an opening brace goes first. The output is
        // measured and never parsed, so the loop adds no closing brace.
        out += '{';
        T::write_json_list_field(out, "list", *list);
        benchmark::DoNotOptimize(out.data());
    }
    set_counts(state, text, records);
}

// The event path: a message held as buffered content, its list read and written again.
template <typename T>
void content_path(benchmark::State& state, const std::string& text, int records) {
    std::string out;
    for (auto _ : state) {
        // Differs from value_path in this step and the next; the writing half is the same, so a
        // difference in time comes from the reading side.
        auto content = Content::parse(text);
        auto list = T::vec_from_content(*content);
        out.clear();
        out += '{';
        T::write_json_list_field(out, "list", *list);
        benchmark::DoNotOptimize(out.data());
    }
    set_counts(state, text, records);
}

// The text is fetched as an argument, before value_path starts its timed loop.
void BM_ValuePath_Sources(benchmark::State& state) { value_path<RssSourceDto>(state, sources(), kSources); }
void BM_ValuePath_Items(benchmark::State& state) { value_path<RssItemDto>(state, items(), kItems); }
void BM_ContentPath_Sources(benchmark::State& state) { content_path<RssSourceDto>(state, sources(), kSources); }
void BM_ContentPath_Items(benchmark::State& state) { content_path<RssItemDto>(state, items(), kItems); }

// Grouped by data set, with the Boost.JSON reference ahead of the two typed paths, so related
// results print next to each other.
BENCHMARK(BM_BoostParseSerialize_Sources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuePath_Sources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentPath_Sources)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParseSerialize_Items)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuePath_Items)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentPath_Items)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::protocol

BENCHMARK_MAIN();
