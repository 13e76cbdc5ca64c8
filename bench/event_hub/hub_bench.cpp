// hub_bench.cpp: the event hub's publish rate with 1, 10 and 100 subscribers over a 5,000-task table.
// "Publish" counts the hub's own work (apply, stamp, one shared frame into the ring); "fan-out"
// adds every subscriber taking the frame, as the gateway sessions and services do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "event_hub/event_hub.hpp"

namespace quorvale::agent::event_hub {
namespace {

using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::WsServerMsg;

constexpr std::size_t kTasks = 5000;

AgentStateTables table_of(std::size_t count) {
    protocol::AgentSnapshot initial;
    initial.daemon.tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        protocol::TaskDto row;
        row.task_id = "task-" + std::to_string(i);
        row.file_name = row.task_id + ".iso";
        row.url = "https://example.invalid/" + row.file_name;
        row.status = protocol::task_status::kDownloading;
        row.total_bytes = 1 << 30;
        initial.daemon.tasks.push_back(std::move(row));
    }
    return AgentStateTables{std::move(initial)};
}

// The most common event: a progress sample of one task of the table.
std::vector<AgentEvent> progress_events() {
    std::vector<AgentEvent> events;
    events.reserve(kTasks);
    for (std::size_t i = 0; i < kTasks; ++i) {
        WsServerMsg::TaskProgress progress;
        progress.task_id = "task-" + std::to_string((i * 7919) % kTasks);
        progress.status = protocol::task_status::kDownloading;
        progress.downloaded_bytes = static_cast<std::int64_t>(i) * 4096;
        progress.total_bytes = 1 << 30;
        progress.speed = 1 << 20;
        events.push_back(AgentEvent::daemon(DaemonEvent{WsServerMsg{progress}}));
    }
    return events;
}

// A hub over the 5,000-task table with `subscribers` receivers that exist for the whole run.
struct Subscribed {
    explicit Subscribed(std::int64_t subscribers) : hub(table_of(kTasks)) {
        for (std::int64_t i = 0; i < subscribers; ++i) receivers.push_back(hub.subscribe());
    }
    EventHub hub;
    std::vector<EventReceiver> receivers;
};

void BM_HubPublish(benchmark::State& state) {
    Subscribed setup(state.range(0));
    const auto events = progress_events();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.hub.publish(events[next]));
        next = (next + 1) % events.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubPublish)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

void BM_HubPublishAndFanOut(benchmark::State& state) {
    Subscribed setup(state.range(0));
    const auto events = progress_events();
    std::size_t next = 0;
    for (auto _ : state) {
        setup.hub.publish(events[next]);
        next = (next + 1) % events.size();
        for (auto& receiver : setup.receivers) benchmark::DoNotOptimize(receiver.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubPublishAndFanOut)->Arg(1)->Arg(10)->Arg(100);

// A structural change: a task row replaced through the task index.
void BM_HubPublishTaskChanged(benchmark::State& state) {
    Subscribed setup(state.range(0));
    protocol::TaskDto row;
    row.status = protocol::task_status::kPaused;
    std::size_t next = 0;
    for (auto _ : state) {
        row.task_id = "task-" + std::to_string(next);
        setup.hub.publish(AgentEvent::daemon(DaemonEvent{row}));
        next = (next + 1) % kTasks;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubPublishTaskChanged)->Arg(1)->Arg(10)->Arg(100);

// The gateway's snapshot of the whole state with the 5,000-row table.
void BM_HubSnapshot(benchmark::State& state) {
    EventHub hub{table_of(kTasks)};
    for (auto _ : state) benchmark::DoNotOptimize(hub.snapshot());
}
BENCHMARK(BM_HubSnapshot);

}  // namespace
}  // namespace quorvale::agent::event_hub

BENCHMARK_MAIN();
