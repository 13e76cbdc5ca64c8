// snapshot_bench.cpp: reading and writing a daemon snapshot of 100,000 tasks on every codec path,
// with the peak heap each takes; Boost.JSON's plain parse of the same text is the yardstick.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "protocol/daemon_snapshot.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

// ---------------------------------------------------------------------------------------------
// Heap accounting: every allocation of the process goes through these, so a benchmark can read
// the highest number of bytes in use while its step ran.

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace quorvale::protocol {
namespace {

constexpr int kTasks = 100000;

// Heap growth above the level at construction, at its highest, in MiB.
class PeakHeap {
public:
    PeakHeap() : base_(g_in_use.load()) { g_peak.store(base_); }
    double mib() const { return static_cast<double>(g_peak.load() - base_) / (1024.0 * 1024.0); }

private:
    std::size_t base_;
};

// One task of a daemon's table: most finished, some failed, every third from a torrent that seeds.
TaskDto sample_task(int i) {
    const std::string n = std::to_string(i);
    TaskDto task;
    task.task_id = "0190f3a2-" + n;
    task.url = i % 3 == 0 ? "magnet:?xt=urn:btih:" + std::string(40 - n.size(), 'a') + n
                          : "https://mirror.example.test/pub/releases/v" + n + "/package-" + n + ".dmg";
    task.file_name = "package-" + n + ".dmg";
    task.save_dir = "/Users/someone/Downloads/Releases";
    task.status = i % 10 == 0 ? task_status::kError : i % 7 == 0 ? task_status::kDownloading : task_status::kCompleted;
    task.total_bytes = 52428800LL + i;
    task.downloaded_bytes = task.status == task_status::kCompleted ? task.total_bytes : task.total_bytes / 3;
    task.created_at = "2024-06-0" + std::to_string(1 + i % 9) + "T08:00:00Z";
    if (task.status == task_status::kCompleted) task.completed_at = "2024-06-10T09:30:00Z";
    if (task.status == task_status::kError) task.error_message = "HTTP 503 \"Service Unavailable\"";
    task.queue_id = i % 4 == 0 ? "nightly" : "";
    task.group_id = i % 50 == 0 ? "group-" + std::to_string(i / 50) : "";
    task.source_bytes = {i % 2 == 0 ? 1048576LL * (i % 17) : 0, 0, task.downloaded_bytes};
    if (i % 3 == 0) {
        task.seeding_status = 1;
        task.uploaded_bytes = 7340032LL + i;
        task.seed_ratio_limit_milli = 2000;
        task.seeding_time_secs = 3600 + i;
    }
    return task;
}

// A daemon as users run it: 100,000 tasks, live samples of the running ones, a queue order.
const std::string& snapshot_text() {
    static const std::string text = [] {
        DaemonSnapshot snapshot;
        for (int i = 0; i < kTasks; ++i) {
            TaskDto task = sample_task(i);
            if (task.status == task_status::kDownloading && i % 63 == 0) {
                TaskRuntimeDto sample;
                sample.task_id = task.task_id;
                sample.sampled_at_ms = 1718000000000 + i;
                sample.sample_sequence = static_cast<std::uint64_t>(i);
                sample.active_transfers = 4;
                sample.total_bytes = task.total_bytes;
                for (int s = 0; s < 8; ++s) sample.segments.push_back({s, s * 1000LL, s * 1000LL + 999, 500, s % 2 == 0});
                snapshot.task_runtime.emplace(task.task_id, std::move(sample));
            }
            if (!task.queue_id.empty()) {
                snapshot.queue_positions.push_back(
                    {task.task_id, static_cast<std::int32_t>(snapshot.queue_positions.size() + 1), i});
            }
            snapshot.tasks.push_back(std::move(task));
        }
        snapshot.queues.push_back({"nightly", "Nightly", 0, 0, 3, "/Users/someone/Downloads", 1, 8, ""});
        snapshot.config.revision = 42;
        for (int k = 0; k < 60; ++k) snapshot.config.values.emplace("field_" + std::to_string(k), std::to_string(k));
        snapshot.priority = {"0190f3a2-1", "0190f3a2-2"};
        snapshot.runtime_stats.save_dir = "/Users/someone/Downloads";
        std::string out;
        snapshot.write_json(out);
        return out;
    }();
    return text;
}

const DaemonSnapshot& snapshot() {
    static const DaemonSnapshot decoded = *DaemonSnapshot::from_json(snapshot_text());
    return decoded;
}

// Runs `step` once per iteration and reports its time, throughput and highest heap growth.
template <typename Step>
void measure(benchmark::State& state, Step&& step) {
    snapshot();
    double peak = 0;
    for (auto _ : state) {
        PeakHeap heap;
        step();
        peak = std::max(peak, heap.mib());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(snapshot_text().size()));
    state.counters["peak_MiB"] = peak;
    state.counters["text_MiB"] = static_cast<double>(snapshot_text().size()) / (1024.0 * 1024.0);
}

void BM_BoostParse(benchmark::State& state) {
    measure(state, [] { benchmark::DoNotOptimize(boost::json::parse(snapshot_text())); });
}

// Parsed value: our parser builds the value, then the snapshot is read from it.
void BM_ReadValue(benchmark::State& state) {
    measure(state, [] {
        auto value = json_text::parse_value(snapshot_text());
        benchmark::DoNotOptimize(DaemonSnapshot::from_value(*value));
    });
}

// Buffered content: every pair kept, then the snapshot is read from it.
void BM_ReadContent(benchmark::State& state) {
    measure(state, [] {
        auto content = Content::parse(snapshot_text());
        benchmark::DoNotOptimize(DaemonSnapshot::from_content(*content));
    });
}

// Text read straight into the snapshot.
void BM_ReadText(benchmark::State& state) {
    measure(state, [] { benchmark::DoNotOptimize(DaemonSnapshot::from_json(snapshot_text())); });
}

void BM_WriteJson(benchmark::State& state) {
    measure(state, [] {
        std::string out;
        snapshot().write_json(out);
        benchmark::DoNotOptimize(out);
    });
}

void BM_ToValueThenWrite(benchmark::State& state) {
    measure(state, [] {
        std::string out;
        json_writer::value(out, snapshot().to_value());
        benchmark::DoNotOptimize(out);
    });
}

BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToValueThenWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::protocol

BENCHMARK_MAIN();
