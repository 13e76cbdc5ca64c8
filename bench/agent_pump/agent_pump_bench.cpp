// agent_pump_bench.cpp: the event pump between the hub and many gateway sessions, under a steady
// stream of progress frames over a large task table: frames delivered, how many coalescing saved,
// and the CPU it all costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "runtime/event_hub.hpp"
#include "runtime/event_pump.hpp"

namespace quorvale::agent::event_pump {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using protocol::AgentEvent;
using protocol::WsServerMsg;

constexpr int kSessions = 100;
constexpr int kTasks = 2000;
constexpr auto kWindow = 1s;
constexpr auto kTick = 1ms;

// What one session's client received.
struct Counts {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> saw_end{false};
    std::atomic<bool> closed{false};  // closed for an event gap
};

// A client that reads as fast as the pump writes; it only counts.
class CountingWriter final : public SessionWriter {
public:
    explicit CountingWriter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    net::awaitable<Result<void, Error>> write(OutgoingMessage message) override {
        if (message.kind == OutgoingMessage::Kind::close) {
            counts_->closed = true;
            counts_->saw_end = true;
            co_return Result<void, Error>{};
        }
        counts_->frames.fetch_add(1, std::memory_order_relaxed);
        counts_->bytes.fetch_add(message.payload.size(), std::memory_order_relaxed);
        // The end marker is the only agent event of the run that is not a daemon event.
        if (message.payload.find("\"type\":\"captureTasksStarted\"") != std::string::npos) counts_->saw_end = true;
        co_return Result<void, Error>{};
    }

private:
    std::shared_ptr<Counts> counts_;
};

AgentEvent progress_event(int task, std::int64_t speed) {
    WsServerMsg::TaskProgress p;
    p.task_id = "task-" + std::to_string(task);
    p.status = protocol::task_status::kDownloading;
    p.downloaded_bytes = speed * 3;
    p.total_bytes = 1 << 30;
    p.speed = speed;
    p.file_name = "file-" + std::to_string(task) + ".bin";
    p.save_dir = "/downloads";
    p.url = "https://example.com/file-" + std::to_string(task) + ".bin";
    return AgentEvent::daemon(protocol::DaemonEvent{WsServerMsg{std::move(p)}});
}

// A hub whose tables hold the task table the progress frames are about.
runtime::EventHub seeded_hub() {
    runtime::EventHub hub{runtime::AgentStateTables{}};
    WsServerMsg::TasksSnapshot snapshot;
    for (int t = 0; t < kTasks; ++t) {
        protocol::TaskDto task;
        task.task_id = "task-" + std::to_string(t);
        task.status = protocol::task_status::kDownloading;
        snapshot.tasks.push_back(std::move(task));
    }
    hub.publish(AgentEvent::daemon(protocol::DaemonEvent{WsServerMsg{std::move(snapshot)}}));
    return hub;
}

// 100 sessions follow one hub for one second of progress frames at the given rate per second.
void BM_PumpProgressToSessions(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    // One worker per logical processor, as the agent runs.
    auto runtime = async::Runtime::create().value();
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;

    for (auto _ : state) {
        state.PauseTiming();
        runtime::EventHub hub = seeded_hub();
        std::vector<std::shared_ptr<Counts>> counts;
        std::vector<CoalescerGuard> coalescers;
        std::vector<OutgoingSender> senders;
        std::vector<async::JoinHandle<void>> pumps;
        for (int s = 0; s < kSessions; ++s) {
            auto queue = EventPumpQueue::create();
            auto outgoing = outgoing_channel(queue);
            counts.push_back(std::make_shared<Counts>());
            coalescers.push_back(start(runtime->executor(), hub.subscribe(), queue));
            pumps.push_back(async::spawn(runtime->executor(),
                                         session_pump(std::make_unique<CountingWriter>(counts.back()),
                                                      std::move(outgoing.receiver), queue)));
            senders.push_back(std::move(outgoing.sender));
        }
        state.ResumeTiming();

        // Paced in ticks of a millisecond, each publishing its share of the second's frames.
        const int per_tick = rate / 1000;
        const auto begin = std::chrono::steady_clock::now();
        int next_task = 0;
        for (auto tick = begin; tick < begin + kWindow; tick += kTick) {
            for (int i = 0; i < per_tick; ++i) {
                hub.publish(progress_event(next_task, static_cast<std::int64_t>(published)));
                next_task = (next_task + 1) % kTasks;
                ++published;
            }
            std::this_thread::sleep_until(tick + kTick);
        }
        hub.publish(AgentEvent::capture_tasks_started({"end"}));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (const auto& c : counts) {
            while (!c->saw_end.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        }

        state.PauseTiming();
        for (const auto& c : counts) {
            const std::uint64_t frames = c->frames.load();
            delivered += c->closed || frames == 0 ? frames : frames - 1;  // without the end marker
            bytes += c->bytes.load();
            if (c->closed) ++gaps;
        }
        senders.clear();
        for (auto& pump : pumps) (void)pump.join_blocking();
        coalescers.clear();
        state.ResumeTiming();
    }
    runtime->shutdown();

    const double offered = static_cast<double>(published) * kSessions;
    state.counters["published"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
    state.counters["delivered_rate"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["coalesced_pct"] = offered > 0 ? 100.0 * (1.0 - static_cast<double>(delivered) / offered) : 0.0;
    state.counters["bytes_rate"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate,
                                                      benchmark::Counter::kIs1024);
    state.counters["sessions_closed"] = static_cast<double>(gaps);
}
BENCHMARK(BM_PumpProgressToSessions)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace quorvale::agent::event_pump

BENCHMARK_MAIN();
