// async_bench.cpp: throughput of the kit's channels and the cost of a task round trip.
#include <benchmark/benchmark.h>

#include "async/broadcast.hpp"
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"

namespace quorvale::async {
namespace {

// Values through a bounded channel from one producer task to one consumer task.
void BM_ChannelThroughput(benchmark::State& state) {
    auto runtime = Runtime::create({.worker_threads = 2}).value();
    const auto capacity = static_cast<std::size_t>(state.range(0));
    constexpr int kValues = 100'000;
    for (auto _ : state) {
        auto [tx, rx] = channel<int>(capacity);
        auto producer = spawn(runtime->executor(), [tx = std::move(tx)]() mutable -> net::awaitable<void> {
            for (int i = 0; i < kValues; ++i) (void)co_await tx.send(i);
        });
        auto consumer = spawn(runtime->executor(), [rx = std::move(rx)]() mutable -> net::awaitable<long> {
            long sum = 0;
            while (auto value = co_await rx.recv()) sum += *value;
            co_return sum;
        });
        benchmark::DoNotOptimize(consumer.join_blocking());
        (void)producer.join_blocking();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Sends on a broadcast ring with idle receivers: the publishing side's cost.
void BM_BroadcastSend(benchmark::State& state) {
    auto [tx, rx] = broadcast<int>(8192);
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 1; i < state.range(0); ++i) receivers.push_back(tx.subscribe());
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(tx.send(value++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSend)->Arg(1)->Arg(10)->Arg(100);

// Spawning a task and joining it from another thread.
void BM_SpawnJoin(benchmark::State& state) {
    auto runtime = Runtime::create({.worker_threads = 2}).value();
    for (auto _ : state) {
        auto handle = spawn(runtime->executor(), []() -> net::awaitable<int> { co_return 1; });
        benchmark::DoNotOptimize(handle.join_blocking());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

}  // namespace
}  // namespace quorvale::async

BENCHMARK_MAIN();
