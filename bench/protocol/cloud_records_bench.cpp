// cloud_records_bench.cpp: reading and writing back the cloud records the agent publishes most:
// a remoteTasksChanged event of 1,000 remote tasks and a notification state of 50 deliveries.
// One thread; Boost.JSON parsing and serialising the same texts in the same run is the reference.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "protocol/agent_event.hpp"
#include "protocol/cloud_notify_state.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {
namespace {

// Times two typed records, AgentEvent and CloudNotifyStateDto, being read from JSON and written
// back by two routes: straight from the text, and through a buffered Content. Each sample is
// filled in by hand, written once with the record's own write_json and kept in a function-local
// static, so the three benchmarks of a record share the same bytes. The BM_ functions fetch that
// text before the template they call enters its timed loop, so building it is not measured. The
// typed round trips also compare their last output with the input and report an error when the two
// differ.
constexpr int kTasks = 1000;
constexpr int kDeliveries = 50;

const std::string& remote_tasks_event() {
    static const std::string text = [] {
        std::vector<RemoteTaskDto> tasks;
        for (int i = 0; i < kTasks; ++i) {
            RemoteTaskDto task;
            task.id = "rt-" + std::to_string(100000 + i);
            task.from_device = "device-laptop-" + std::to_string(i % 3);
            task.to_device = "device-desktop-" + std::to_string(i % 5);
            task.url = "https://downloads.example.test/releases/v" + std::to_string(i) + "/package-x86_64.tar.gz?sig=ab12cd";
            if (i % 2 == 0) task.save_dir = "/home/someone/Downloads/remote";
            task.file_name = "package-" + std::to_string(i) + ".tar.gz";
            // Runs through the values 0 to 7, so task 10 gets 2 and each value appears on 125 of
            // the 1,000 tasks.
            task.status = static_cast<RemoteTaskStatus>(i % 8);
            if (i % 3 != 0) task.total_bytes = 734003200LL + i;
            // At most 699 * 1048576 = 732954624, which stays below the smallest total above,
            // 734003200, so a task with a total has never downloaded more than it.
            task.downloaded_bytes = 1048576LL * (i % 700);
            task.speed = 2097152 + i;
            // Goes from 0.0 to 99.9 in steps of a tenth (task 257 gets 25.7), which makes the
            // writer and the readers handle fractions as well as whole numbers.
            task.progress = (i % 1000) / 10.0;
            // The inner quotes have to be escaped in the JSON, so every seventh task takes the
            // slower string path in both directions.
            if (i % 7 == 0) task.error = "connection reset by \"peer\"";
            task.created_at = "2024-05-01T12:00:00.000Z";
            task.updated_at = "2024-05-01T12:34:56.789Z";
            tasks.push_back(std::move(task));
        }
        std::string out;
        AgentEvent::remote_tasks_changed(std::move(tasks)).write_json(out);
        return out;
    }();
    return text;
}

const std::string& notify_state() {
    static const std::string text = [] {
        CloudNotifyStateDto state;
        state.reporting = true;
        state.include_url = true;
        state.catalog = std::vector<CloudNotifyKindDto>{{"email", true}, {"telegram", true}, {"webhook", false}};
        CloudNotifyOverviewDto overview;
        overview.enabled = true;
        overview.usage = {12, 100, 340, 3000, "2024-05-02T00:00:00Z", "2024-06-01T00:00:00Z"};
        overview.max_channels = 5;
        overview.account_email = "someone@example.test";
        for (int c = 0; c < 3; ++c) {
            // Ids ch-0 to ch-2 are the ones the deliveries below pick with i % 3; change both
            // together to keep the references matching.
            overview.channels.push_back({"ch-" + std::to_string(c), "email", "Channel " + std::to_string(c), true,
                                         {"task.completed", "task.failed"}, "someone@example.test", {"a@example.test"},
                                         "active", std::nullopt, "2024-05-01T10:00:00Z", "2024-04-01T10:00:00Z"});
        }
        state.overview = overview;
        state.updated_at_unix_ms = 1714567890123LL;
        for (int i = 0; i < kDeliveries; ++i) {
            // Deliveries 0, 9, 18, 27, 36 and 45 fail, carry an error text and leave the last time
            // empty; the others do the reverse. The minute is 10 + i, so 50 deliveries fill 11:10
            // to 11:59, and a larger kDeliveries would run past minute 59. The cast is there
            // because braces reject a narrowing int.
            state.recent_deliveries.push_back({"dl-" + std::to_string(5000 + i), "task.completed",
                                               "Download finished: package-" + std::to_string(i) + ".tar.gz",
                                               "ch-" + std::to_string(i % 3), "email", "Channel " + std::to_string(i % 3),
                                               "Desktop", i % 9 == 0 ? "failed" : "sent", static_cast<std::uint32_t>(1 + i % 3), 3,
                                               i % 9 == 0 ? std::optional<std::string>("mailbox full") : std::nullopt,
                                               "2024-05-01T11:" + std::to_string(10 + i) + ":00Z",
                                               i % 9 == 0 ? std::nullopt : std::optional<std::string>("2024-05-01T11:59:00Z")});
        }
        state.recent_next_cursor = "cursor-abc";
        std::string out;
        state.write_json(out);
        return out;
    }();
    return text;
}

void boost_round_trip(benchmark::State& state, const std::string& text) {
    // The parsed value and the serialised string are temporaries, so freeing them counts towards
    // the time, as destroying the record does in the typed loops.
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Reads T directly from the text with no intermediate form. T has to be the type whose write_json
// produced the text, or the comparison after the loop has no meaning.
template <typename T>
void text_round_trip(benchmark::State& state, const std::string& text) {
    std::string out;
    for (auto _ : state) {
        auto record = T::from_json(text);
        // Drops the previous output but keeps the capacity, so later iterations write into memory
        // that is already allocated.
        out.clear();
        record->write_json(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Sits after the loop so the comparison costs no measured time; it sees the output of the last
    // iteration.
    if (out != text) state.SkipWithError("the record did not write back the text it read");
    // Counts the input once per iteration, not input plus output, so the rate compares directly
    // with the Boost one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <typename T>
void content_round_trip(benchmark::State& state, const std::string& text) {
    std::string out;
    for (auto _ : state) {
        // The buffered form is built, read and destroyed within the iteration, so its whole cost
        // is in the figure.
        auto content = Content::parse(text);
        auto record = T::from_content(*content);
        out.clear();
        record->write_json(out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out != text) state.SkipWithError("the record did not write back the text it read");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RemoteTasksEvent_Boost(benchmark::State& state) { boost_round_trip(state, remote_tasks_event()); }
void BM_RemoteTasksEvent_Text(benchmark::State& state) { text_round_trip<AgentEvent>(state, remote_tasks_event()); }
void BM_RemoteTasksEvent_Content(benchmark::State& state) { content_round_trip<AgentEvent>(state, remote_tasks_event()); }
void BM_NotifyState_Boost(benchmark::State& state) { boost_round_trip(state, notify_state()); }
void BM_NotifyState_Text(benchmark::State& state) { text_round_trip<CloudNotifyStateDto>(state, notify_state()); }
void BM_NotifyState_Content(benchmark::State& state) { content_round_trip<CloudNotifyStateDto>(state, notify_state()); }

// The unit affects how times are printed, not how they are taken.
BENCHMARK(BM_RemoteTasksEvent_Boost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteTasksEvent_Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoteTasksEvent_Content)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifyState_Boost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifyState_Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifyState_Content)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvale::protocol

// Defines main, so it stands outside the namespaces and this source builds into a program of its
// own.
BENCHMARK_MAIN();
