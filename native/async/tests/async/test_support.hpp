// test_support.hpp: running coroutines from tests with a hard deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "async/clock.hpp"
#include "async/runtime.hpp"

namespace quorvale::async::testing {

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
    auto runtime = Runtime::create({.worker_threads = workers, .blocking_threads = 4});
    if (!runtime.ok()) ADD_FAILURE() << runtime.error().display();
    return std::move(runtime).value();
}

// Runs `body` as a task and fails the test if it has not ended within `limit` of real time.
template <typename T>
T run(Runtime& runtime, net::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto guarded = [](net::awaitable<T> inner, std::chrono::seconds deadline) -> net::awaitable<std::optional<T>> {
        co_return co_await with_timeout(system_clock(), deadline, std::move(inner));
    };
    auto joined = runtime.block_on(guarded(std::move(body), limit));
    if (!joined.ok()) {
        ADD_FAILURE() << joined.error().display();
        std::abort();
    }
    if (!joined.value().has_value()) {
        ADD_FAILURE() << "test coroutine did not finish in time";
        std::abort();
    }
    return std::move(*joined.value());
}

}  // namespace quorvale::async::testing
