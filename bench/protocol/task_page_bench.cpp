// task_page_bench.cpp: decoding and encoding a table page of 10,000 tasks on every codec path.
// Boost.JSON's plain parse and serialize of the same text run beside them as the yardstick.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/json_writer.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Times decoding and encoding of one large TablePage separately, and then together as a round
// trip. page_text() builds the JSON once, and page() decodes it once to give the encoders a ready
// page, so both directions work on the same data. Decoding goes through a parsed value, a buffered
// Content or straight from text; encoding goes through write_json or through to_value and the
// general writer. All report their rate against the size of the same text through set_bytes.
constexpr int kTasks = 10000;

// A page of tasks as a daemon sends them: every other task carries the optional members too.
const std::string& page_text() {
    static const std::string text = [] {
        TablePage page;
        page.epoch = "6f1c2d0e-9a4b-4c3d-8e7f-0a1b2c3d4e5f";
        page.sequence = 123456;
        // Matches the number of tasks the loop below adds.
        page.total = kTasks;
        page.next_cursor = "c-10000";
        for (int i = 0; i < kTasks; ++i) {
            TaskDto task;
            task.task_id = "task-" + std::to_string(i);
            task.url = "https://downloads.example.test/files/archive-" + std::to_string(i) + ".tar.gz?token=abcdef";
            task.file_name = "archive-" + std::to_string(i) + ".tar.gz";
            task.save_dir = "/Users/someone/Downloads";
            task.status = i % 6;
            task.downloaded_bytes = 1048576LL * i;
            // The LL suffix is needed: in 32-bit int this product would overflow from i = 1024 on,
            // and the one above from i = 2048. The total also stays above the downloaded bytes for
            // every i, including 17 against 0 for the first task.
            task.total_bytes = 2097152LL * i + 17;
            task.created_at = "2024-05-01T12:34:56.789Z";
            if (i % 2 == 0) {
                task.queue_id = "default";
                task.referrer = "https://example.test/page";
                task.source_bytes = {1024, 0, 4096LL * i};
                task.queue_order = i;
                task.seed_ratio_limit_milli = 1500;
                // Tested for even tasks alone, so a quarter of the page has an error text with
                // quotes to escape: task 4 has one, task 2 gets an empty string.
                task.error_message = i % 4 == 0 ? "connection reset \"by peer\"" : "";
            }
            page.tasks.push_back(std::move(task));
        }
        std::string out;
        page.write_json(out);
        return out;
    }();
    return text;
}

// Obtained by decoding page_text() rather than by keeping the page built there, so the encoders
// start from what a reader of that text would hold.
const TablePage& page() {
    static const TablePage decoded = *TablePage::from_json(page_text());
    return decoded;
}

void set_bytes(benchmark::State& state) {
    // Encoders are rated by this same text size, so decode and encode rates share one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(page_text().size()));
}

void BM_BoostParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(page_text()));
    set_bytes(state);
}

void BM_BoostParseSerialize(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(page_text())));
    set_bytes(state);
}

void BM_BoostSerialize(benchmark::State& state) {
    // Parsed ahead of the loop, so the figure is for serialising alone.
    const boost::json::value value = boost::json::parse(page_text());
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(value));
    set_bytes(state);
}

// Parsed value: our parser builds the value, then the page is read from it.
void BM_DecodeValue(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json_text::parse_value(page_text());
        // The decoded page is a temporary, so destroying its 10,000 tasks is part of the measured
        // time, as is freeing the value it was read from.
        benchmark::DoNotOptimize(TablePage::from_value(*value));
    }
    set_bytes(state);
}

// Buffered content: every pair kept, then the page is read from it.
void BM_DecodeContent(benchmark::State& state) {
    for (auto _ : state) {
        auto content = Content::parse(page_text());
        benchmark::DoNotOptimize(TablePage::from_content(*content));
    }
    set_bytes(state);
}

// Text read straight into the page.
void BM_DecodeText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(TablePage::from_json(page_text()));
    set_bytes(state);
}

void BM_EncodeWriteJson(benchmark::State& state) {
    for (auto _ : state) {
        // A new string each time, so growing the buffer from empty is part of the encoding cost
        // here and in the two benchmarks that follow.
        std::string out;
        page().write_json(out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

void BM_EncodeToValueThenWrite(benchmark::State& state) {
    for (auto _ : state) {
        std::string out;
        // Builds a complete value from the page before any text is written; the extra time over
        // BM_EncodeWriteJson is the price of that step.
        json_writer::value(out, page().to_value());
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

// The typed round trip next to BM_BoostParseSerialize.
void BM_DecodeTextEncodeWriteJson(benchmark::State& state) {
    for (auto _ : state) {
        // Decodes afresh in each iteration instead of using page(), since both halves are meant to
        // be timed.
        auto decoded = TablePage::from_json(page_text());
        std::string out;
        decoded->write_json(out);
        benchmark::DoNotOptimize(out);
    }
    set_bytes(state);
}

// Registration order is report order: the Boost.JSON references, then the decoders, the encoders
// and the typed round trip.
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeToValueThenWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTextEncodeWriteJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::protocol

BENCHMARK_MAIN();
