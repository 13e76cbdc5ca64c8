// test_runtime.hpp: the runtime a test drives coroutines on, and the bounded waits around it.
// A body that does not finish in time fails the test and stops it, so no test can hang the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "async/clock.hpp"
#include "async/runtime.hpp"

namespace quorvale::agent::testing {

inline std::unique_ptr<async::Runtime> make_runtime(std::size_t workers = 2) {
    auto runtime = async::Runtime::create({.worker_threads = workers, .blocking_threads = 4});
    if (!runtime.ok()) {
        ADD_FAILURE() << runtime.error().display();
        std::abort();
    }
    return std::move(runtime).value();
}

// Runs `body` on the runtime; a body still running after `limit` of real time fails the test.
template <typename T>
T run(async::Runtime& runtime, boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto guarded = [](boost::asio::awaitable<T> inner,
                      std::chrono::seconds deadline) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await async::with_timeout(async::system_clock(), deadline, std::move(inner));
    };
    auto joined = runtime.block_on(guarded(std::move(body), limit));
    if (!joined.ok() || !joined.value().has_value()) {
        ADD_FAILURE() << (joined.ok() ? std::string("test coroutine did not finish in time") : joined.error().display());
        std::abort();
    }
    return std::move(*joined.value());
}

inline void run(async::Runtime& runtime, boost::asio::awaitable<void> body,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto guarded = [](boost::asio::awaitable<void> inner, std::chrono::seconds deadline) -> boost::asio::awaitable<bool> {
        co_return co_await async::with_timeout(async::system_clock(), deadline, std::move(inner));
    };
    auto joined = runtime.block_on(guarded(std::move(body), limit));
    if (!joined.ok() || !joined.value()) {
        ADD_FAILURE() << (joined.ok() ? std::string("test coroutine did not finish in time") : joined.error().display());
        std::abort();
    }
}

// Polls `done` (set by tasks on the runtime's workers) until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quorvale::agent::testing
