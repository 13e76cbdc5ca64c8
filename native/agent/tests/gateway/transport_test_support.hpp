// transport_test_support.hpp: a runtime that runs coroutines to completion with a deadline, and
// fakes of what the gateway's admission asks about (linked devices, the server-mode state).
// Shared by the transport, session, admission and listener suites.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "gateway/rpc_route.hpp"
#include "ports/link_service.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::gateway::testing {

using namespace std::chrono_literals;

// "quorvale.token." + base64url(text), without padding.
inline std::string token_entry(std::string_view text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out(listener::kTokenSubprotocolPrefix);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

// A runtime of its own per test; `run` fails the test instead of hanging when a coroutine stalls.
class TestRuntime {
public:
    TestRuntime() : runtime_(async::Runtime::create({.worker_threads = 3, .blocking_threads = 4}).value()) {}
    ~TestRuntime() { runtime_->shutdown(); }

    async::Executor executor() { return runtime_->executor(); }

    template <typename T>
    T run(net::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
        auto joined = runtime_->block_on(async::with_timeout(async::system_clock(), limit, std::move(task)));
        // Thrown, so the test fails and the next one still runs.
        if (!joined.ok()) throw std::runtime_error("coroutine failed: " + joined.error().display());
        if (!joined.value().has_value()) {
            throw std::runtime_error("coroutine did not finish within " + std::to_string(limit.count()) + " ms");
        }
        return std::move(*joined.value());
    }

    void run(net::awaitable<void> task, std::chrono::milliseconds limit = 10s) {
        auto joined = runtime_->block_on(async::with_timeout(async::system_clock(), limit, std::move(task)));
        ASSERT_TRUE(joined.ok()) << joined.error().display();
        ASSERT_TRUE(joined.value()) << "coroutine did not finish within " << limit.count() << " ms";
    }

private:
    std::unique_ptr<async::Runtime> runtime_;
};

// The running device link, as far as credentials and the endpoint go.
class FakeLinkEngine final : public ports::LinkServiceEngine {
public:
    void add_device(std::string credential, std::string device) {
        std::lock_guard lock(mutex_);
        devices_[std::move(credential)] = std::move(device);
    }
    void remove_device(const std::string& credential) {
        std::lock_guard lock(mutex_);
        devices_.erase(credential);
    }
    void fail_refresh(bool fail) { fail_refresh_ = fail; }
    std::optional<listener::SocketAddress> last_endpoint() const {
        std::lock_guard lock(mutex_);
        return last_endpoint_;
    }

    net::awaitable<std::optional<std::string>> verify_control_credential(std::string credential) override {
        std::lock_guard lock(mutex_);
        auto it = devices_.find(credential);
        co_return it == devices_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    net::awaitable<Result<void, Error>> refresh_endpoint(listener::SocketAddress address) override {
        if (fail_refresh_) co_return Err(Error::message("invalid advertise address"));
        std::lock_guard lock(mutex_);
        last_endpoint_ = address;
        co_return Result<void, Error>{};
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> devices_;
    std::optional<listener::SocketAddress> last_endpoint_;
    bool fail_refresh_ = false;
};

// The server-mode state as admission reads it.
class FakeServerMode final : public listener::ServerModeAccess {
public:
    std::string key;
    bool local_platform_switch = false;
    std::shared_ptr<ports::LinkService> link;
    listener::AuthFailureLimiter failures;

    std::string access_key() const override { return key; }
    listener::AuthFailureLimiter& limiter() override { return failures; }
    bool allow_local_platform() const override { return local_platform_switch; }
    net::awaitable<std::optional<listener::LinkedDeviceMatch>> verify_link_credential(std::optional<std::string> bearer) override {
        if (!bearer || !link) co_return std::nullopt;
        auto device = co_await link->verify_control_credential(*bearer);
        if (!device) co_return std::nullopt;
        co_return listener::LinkedDeviceMatch{*bearer, *device};
    }
};

// For effects that have no event to wait on (a log line written by a task that ends right after it).
using agent::testing::eventually;

inline listener::SocketAddress address_of(std::string_view ip, std::uint16_t port = 0) {
    return listener::SocketAddress{listener::IpAddress::parse(ip).value(), port};
}

}  // namespace quorvale::agent::gateway::testing
