// wait_any_bench.cpp: the cost of one wait on three wake sources woken by one of them, as an
// awaitable-operator race and as wait_any, against a plain single wait. A producer task and a
// waiter task ping-pong on one worker thread; the counters are per round (one wait of each task).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <unwind.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/clock.hpp"
#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_token.hpp"
#include "async/task.hpp"
#include "async/wait_any.hpp"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_throws{0};
}  // namespace

// Every allocation of the program goes through these two; g++ cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Every exception raised, thrown anew or rethrown from an exception_ptr (as the awaitable
// operators do with a cancelled operand), passes through one of these two.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    g_throws.fetch_add(1, std::memory_order_relaxed);
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    return real(exception);
}
extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    g_throws.fetch_add(1, std::memory_order_relaxed);
    using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const auto real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_Resume_or_Rethrow"));
    return real(exception);
}

namespace quorvale::async {
namespace {

enum class Mode { plain, race, wait_any };

void run_rounds(benchmark::State& state, Mode mode) {
    auto runtime = Runtime::create({.worker_threads = 1}).value();
    constexpr int kRounds = 20'000;
    long allocations = 0;
    long throws = 0;
    for (auto _ : state) {
        ShutdownToken token;
        Notify ping;
        Notify pong;
        const auto far = system_clock().now() + std::chrono::hours(1);
        auto producer = spawn(runtime->executor(), [&]() -> net::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                ping.notify_one();
                co_await pong.notified();
            }
        });
        const long allocations_before = g_allocations.load();
        const long throws_before = g_throws.load();
        auto waiter = spawn(runtime->executor(), [&]() -> net::awaitable<void> {
            using namespace net::experimental::awaitable_operators;
            for (int i = 0; i < kRounds; ++i) {
                if (mode == Mode::plain) {
                    co_await ping.notified();
                } else if (mode == Mode::race) {
                    co_await (token.cancelled() || ping.notified() || system_clock().sleep_until(far));
                } else {
                    co_await wait_any_until(system_clock(), far, token.cancelled_source(), ping.notified_source());
                }
                pong.notify_one();
            }
        });
        (void)waiter.join_blocking();
        (void)producer.join_blocking();
        allocations += g_allocations.load() - allocations_before;
        throws += g_throws.load() - throws_before;
    }
    const double rounds = static_cast<double>(state.iterations()) * kRounds;
    state.counters["allocs_per_round"] = static_cast<double>(allocations) / rounds;
    state.counters["throws_per_round"] = static_cast<double>(throws) / rounds;
    state.SetItemsProcessed(state.iterations() * kRounds);
}

void BM_PlainWait(benchmark::State& state) { run_rounds(state, Mode::plain); }
void BM_RaceOfThree(benchmark::State& state) { run_rounds(state, Mode::race); }
void BM_WaitAnyOfThree(benchmark::State& state) { run_rounds(state, Mode::wait_any); }
BENCHMARK(BM_PlainWait)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaceOfThree)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitAnyOfThree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvale::async

BENCHMARK_MAIN();
