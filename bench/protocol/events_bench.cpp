// events_bench.cpp: decoding and re-encoding a stream of the daemon's progress event frames.
// One thread; items per second are events per second per core, Boost.JSON's parse + serialize beside.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/daemon_event.hpp"
#include "protocol/snapshot.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Measures decoding and re-encoding a fixed stream of event frames, where one benchmark iteration
// handles the whole stream. The frames rotate through task progress, runtime samples and segment
// progress, are written to text once by frames(), and are then shared by all the benchmarks. Three
// typed paths differ in what stands between text and EventFrame: a parsed value, a buffered
// Content, or nothing. BM_EncodeOnly leaves decoding out, and set_counts turns iterations into
// events and bytes for each of them.
constexpr int kEvents = 1200;

// Splits total into count equal ranges with inclusive ends. For 4294967296 bytes and 16 segments
// the span is 268435456, so segment 1 runs from 268435456 to 536870911. The division rounds down,
// so the ranges cover span * count bytes. The count must be above zero and no larger than total,
// since span is also a divisor below.
std::vector<SegmentDetailDto> segment_details(int count, std::int64_t total) {
    std::vector<SegmentDetailDto> segments;
    const std::int64_t span = total / count;
    for (int s = 0; s < count; ++s) {
        segments.push_back({s, s * span, (s + 1) * span - 1, (s * 7919) % span});
    }
    return segments;
}

DaemonEvent task_progress(int i) {
    WsServerMsg::TaskProgress progress;
    progress.task_id = "task-" + std::to_string(i % 50);
    progress.status = 1;
    progress.downloaded_bytes = 1048576LL * i;
    progress.total_bytes = 4294967296LL;
    progress.speed = 12582912 + i;
    progress.upload_speed = i % 3 == 0 ? 65536 : 0;
    progress.file_name = "ubuntu-24.04-desktop-amd64-" + std::to_string(i % 50) + ".iso";
    progress.save_dir = "/Users/someone/Downloads";
    progress.url = "https://releases.example.test/24.04/ubuntu-24.04-desktop-amd64.iso?mirror=eu";
    // Among the frames that come here, those with i divisible by 15 carry the message, whose
    // quotes need escaping; the rest have it empty.
    progress.seeding_message = i % 5 == 0 ? "waiting for \"peers\"" : "";
    return DaemonEvent{WsServerMsg{progress}};
}

DaemonEvent runtime_sample(int i, int segments) {
    TaskRuntimeDto sample;
    sample.task_id = "task-" + std::to_string(i % 50);
    // Samples are stamped 250 ms apart per step of i; as every third event is a sample,
    // neighbouring ones in the stream lie 750 ms apart.
    sample.sampled_at_ms = 1714567890123LL + i * 250;
    sample.sample_sequence = static_cast<std::uint64_t>(i);
    sample.active_transfers = static_cast<std::uint32_t>(segments);
    sample.parallelism_limit = 64;
    sample.total_bytes = 4294967296LL;
    for (const auto& detail : segment_details(segments, sample.total_bytes)) {
        // Even segments set the last member and odd ones leave it empty, so both states of the
        // optional are read and written.
        sample.segments.push_back({detail.index, detail.start_byte, detail.end_byte, detail.downloaded_bytes,
                                   detail.index % 2 == 0 ? std::optional<bool>(true) : std::nullopt});
    }
    // Samples take i = 1, 4, 7 and so on, so this holds for one in four of them: 4, 16, 28.
    if (i % 4 == 0) sample.source_bytes = TaskSourceBytesDto{1048576LL * i, 0, 4096LL * i};
    return DaemonEvent{sample};
}

DaemonEvent segment_progress(int i, int segments) {
    WsServerMsg::SegmentProgress progress;
    progress.task_id = "task-" + std::to_string(i % 50);
    progress.total_bytes = 4294967296LL;
    progress.segment_count = segments;
    progress.segments = segment_details(segments, progress.total_bytes);
    return DaemonEvent{WsServerMsg{progress}};
}

// The params of each "service.event" notification, as the daemon writes them.
const std::vector<std::string>& frames() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        out.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            // 13 and 49 share no factor, so any 49 consecutive values of i give each count from 16
            // to 64 once; i = 4 gives 16 + 52 % 49 = 19. Task progress frames have no segments and
            // ignore it.
            const int segments = 16 + (i * 13) % 49;  // 16 to 64
            EventFrame frame;
            frame.epoch = "6f1c2d0e-9a4b-4c3d-8e7f-0a1b2c3d4e5f";
            frame.sequence = 1000 + static_cast<std::uint64_t>(i);
            // Links each frame to the one before it: the stream starts at sequence 1000 with
            // previous 999 and has no gaps.
            frame.previous = frame.sequence - 1;
            // Gives 400 frames of each kind, interleaved, so consecutive decodes meet different
            // event types.
            switch (i % 3) {
                case 0: frame.event.event = task_progress(i); break;
                case 1: frame.event.event = runtime_sample(i, segments); break;
                default: frame.event.event = segment_progress(i, segments); break;
            }
            std::string text;
            frame.write_json(text);
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

void set_counts(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (const auto& text : frames()) bytes += static_cast<std::int64_t>(text.size());
    // One iteration covers the whole stream, so the item count is iterations times kEvents; this
    // relies on frames() holding exactly one text per event.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_BoostParseSerialize(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& text : frames()) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(text)));
    }
    set_counts(state);
}

// The daemon client's path: the params parsed into a value, the frame read from it.
void BM_ValuePathDecodeEncode(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& text : frames()) {
            auto value = json_text::parse_value(text);
            auto frame = EventFrame::from_value(*value);
            // One buffer serves all frames: clearing keeps its capacity, so the loop measures
            // writing more than allocating.
            out.clear();
            frame->write_json(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counts(state);
}

// The same round trip as the value path with Content as the intermediate form, so the gap between
// the two results is the cost of that choice.
void BM_ContentPathDecodeEncode(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& text : frames()) {
            auto content = Content::parse(text);
            auto frame = EventFrame::from_content(*content);
            out.clear();
            frame->write_json(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counts(state);
}

// Builds no intermediate form, which shows what the other two typed paths pay for theirs.
void BM_TextPathDecodeEncode(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& text : frames()) {
            auto frame = EventFrame::from_json(text);
            out.clear();
            frame->write_json(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counts(state);
}

void BM_EncodeOnly(benchmark::State& state) {
    std::vector<EventFrame> decoded;
    // All frames are decoded before the loop starts, so the timing below holds write_json alone;
    // set against the text path, it shows roughly how much of a round trip is decoding.
    for (const auto& text : frames()) decoded.push_back(*EventFrame::from_json(text));
    std::string out;
    for (auto _ : state) {
        for (const auto& frame : decoded) {
            out.clear();
            frame.write_json(out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_counts(state);
}

// Benchmarks run in the order they are registered here, which puts the Boost.JSON reference first
// in the report.
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuePathDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContentPathDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPathDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::protocol

BENCHMARK_MAIN();
