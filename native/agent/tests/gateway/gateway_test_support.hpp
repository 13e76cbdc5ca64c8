// gateway_test_support.hpp: fakes of the services the gateway's methods reach (settings store,
// listener, device link, live settings, capture entry) and a runner for coroutines; the engine is
// the shared FakeEngine.
// Fakes record what they were asked and answer as scripted; nothing touches the network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "async/clock.hpp"
#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "../test_runtime.hpp"
#include "../support/fake_engine.hpp"
#include "gateway/dispatch.hpp"
#include "capture/pending_captures.hpp"
#include "ports/captures.hpp"
#include "ports/device_link.hpp"
#include "ports/listener_control.hpp"
#include "ports/live_api.hpp"
#include "ports/settings_store.hpp"

namespace quorvale::agent::gateway::testing {

namespace json = boost::json;
namespace net = boost::asio;
using protocol::RpcErrorCode;
using protocol::RpcErrorData;

using agent::testing::eventually;
using agent::testing::FakeEngine;
using agent::testing::make_runtime;
using agent::testing::run;

// Builds the expected error so that tests can compare a whole RpcErrorData with ==. Members that
// are not passed in keep their defaults, so error_data(conflict, true) does not match a conflict
// that is not retryable or one that names a field.
inline RpcErrorData error_data(RpcErrorCode code, bool retryable = false, std::optional<std::string> field = {},
                               std::optional<protocol::ErrorReason> reason = {}) {
    RpcErrorData out;
    out.code = code;
    out.retryable = retryable;
    out.field = std::move(field);
    out.reason = reason;
    return out;
}

// Reads the value only after ok(), so it can be streamed into an assertion whichever way the call
// went.
inline std::string text_of(const RpcOutcome& outcome) {
    return outcome.ok() ? json::serialize(outcome.value()) : outcome.error().debug_text();
}

// ---------------------------------------------------------------------------------------------
// FakeSettingsStore: the gateway settings with scripted persist outcomes and a simulated
// gateway-endpoint.json that a failed change leaves as it was.

class FakeSettingsStore final : public ports::GatewaySettingsStore {
public:
    // One attempt to persist, failed ones included. The settings are those at the moment of the
    // attempt, and address is set only for an endpoint change.
    struct Persist {
        bool endpoint_change = false;
        ports::GatewaySettings settings;
        std::optional<state::ListenAddress> address;
        bool ok = true;
    };

    explicit FakeSettingsStore(ports::GatewaySettings initial, std::string endpoint_file = {})
        : settings_(std::move(initial)), endpoint_file_(std::move(endpoint_file)) {}

    // Outcomes of the next persists, in order; unscripted persists succeed.
    void fail_next(std::string text) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(Error::message(std::move(text)));
    }
    // Queues an explicit success, which is needed to place a failure later: succeed_next() and
    // then fail_next("x") lets the first persist through and fails the second.
    void succeed_next() {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::nullopt);
    }

    // The live settings, including edits made through a lease that were never persisted or whose
    // persist failed. Compare with persisted_settings() to tell the two apart.
    ports::GatewaySettings settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    // The last successfully written state and endpoint file.
    ports::GatewaySettings persisted_settings() const {
        std::lock_guard lock(mutex_);
        return persisted_;
    }
    std::string endpoint_file() const {
        std::lock_guard lock(mutex_);
        return endpoint_file_;
    }
    std::vector<Persist> persists() const {
        std::lock_guard lock(mutex_);
        return persists_;
    }

    // Defined below FakeLease, because building the lease needs its complete type.
    net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> lock() override;

private:
    friend class FakeLease;
    // Takes one scripted outcome; nullopt means success, and so does an empty queue. It locks
    // mutex_ itself, so the caller must not be holding that mutex.
    std::optional<Error> next_outcome() {
        std::lock_guard lock(mutex_);
        if (outcomes_.empty()) return std::nullopt;
        auto out = outcomes_.front();
        outcomes_.pop_front();
        return out;
    }

    // Guards the fields for short accesses, so a test thread can read while a coroutine writes. It
    // is not held across a suspension.
    mutable std::mutex mutex_;
    // Held for the whole life of a lease, so a second lock() waits until the first lease is
    // destroyed.
    async::AsyncMutex state_lock_;
    ports::GatewaySettings settings_;
    // Starts equal to the initial settings, as if they had been written before the test. The
    // initializer reads settings_, so settings_ must stay declared first.
    ports::GatewaySettings persisted_ = settings_;
    std::string endpoint_file_;
    std::deque<std::optional<Error>> outcomes_;
    std::vector<Persist> persists_;
};

// The text the simulated endpoint file holds after a successful change; with port 9000 it ends in
// ":9000/rpc".
inline std::string endpoint_text(const state::ListenAddress& address) {
    return "ws://" + address.ip + ":" + std::to_string(address.port) + "/rpc";
}

class FakeLease final : public ports::GatewaySettingsLease {
public:
    // The lease takes over the guard, and its destruction is what frees the store for the next
    // one. The store is held by reference and must outlive the lease.
    FakeLease(async::AsyncLockGuard guard, FakeSettingsStore& store) : guard_(std::move(guard)), store_(store) {}

    // Hands out the store's live settings, not a draft: an edit shows in the store at once, and a
    // failed persist does not take it back. Undoing it is up to the code that holds the lease.
    ports::GatewaySettings& settings() override { return store_.settings_; }

    // Passes no address, so the endpoint file keeps its text even when the write succeeds.
    net::awaitable<Result<void, Error>> persist_snapshot() override { co_return write(false, std::nullopt); }

    // The path is ignored because the endpoint file is only a string in the store.
    net::awaitable<Result<void, Error>> persist_gateway_change(std::optional<std::filesystem::path>,
                                                               state::ListenAddress address) override {
        co_return write(true, address);
    }

private:
    Result<void, Error> write(bool endpoint_change, std::optional<state::ListenAddress> address) {
        // Must come before the lock below: next_outcome() takes the same non-recursive mutex and
        // would deadlock under it.
        auto failure = store_.next_outcome();
        std::lock_guard lock(store_.mutex_);
        // Recorded before the failure check, so persists() also shows refused attempts, with ok
        // set to false.
        store_.persists_.push_back({endpoint_change, store_.settings_, address, !failure});
        // A failed change leaves both files with their earlier content.
        if (failure) return Err(*failure);
        store_.persisted_ = store_.settings_;
        if (address) store_.endpoint_file_ = endpoint_text(*address);
        return {};
    }

    async::AsyncLockGuard guard_;
    FakeSettingsStore& store_;
};

inline net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> FakeSettingsStore::lock() {
    auto guard = co_await state_lock_.lock();
    co_return std::make_unique<FakeLease>(std::move(guard), *this);
}

// ---------------------------------------------------------------------------------------------
// FakeListener: a listener owner that answers as scripted and remembers which port serves.

class FakeListener final : public ports::GatewayListenerControl {
public:
    // Plays the two-step port change. Serving on 100, prepare(200) leaves serving_port() at 100
    // and has_prepared() true; commit() then moves serving to 200, while rollback() drops 200 and
    // keeps 100.
    explicit FakeListener(std::uint16_t port) : serving_(port) {}

    bool running = true;
    // Unlike the store's queued outcomes, these errors stay in force for each call until the test
    // clears them.
    std::optional<ports::GatewayRestartError> prepare_error;
    std::optional<ports::GatewayRestartError> commit_error;
    std::optional<ports::GatewayRestartError> rollback_error;
    // Calls in order, written before the scripted error is looked at, so failed steps appear too.
    std::vector<std::string> calls;

    std::uint16_t serving_port() const { return serving_; }
    bool has_prepared() const { return prepared_.has_value(); }

    bool is_running() const override { return running; }
    net::awaitable<Result<ports::PrepareReply, ports::GatewayRestartError>> prepare(std::uint16_t port) override {
        calls.push_back("prepare " + std::to_string(port));
        if (prepare_error) co_return Err(*prepare_error);
        prepared_ = port;
        // Reports the port still serving first and the newly prepared one second.
        co_return ports::PrepareReply{std::nullopt, {"127.0.0.1", serving_}, {"127.0.0.1", port}};
    }
    net::awaitable<Result<void, ports::GatewayRestartError>> commit() override {
        calls.push_back("commit");
        // A failed commit leaves both ports as they were, so has_prepared() stays true until a
        // rollback succeeds.
        if (commit_error) co_return Err(*commit_error);
        // Needs an earlier successful prepare() that was not committed or rolled back since;
        // otherwise there is no port to read.
        serving_ = *prepared_;
        prepared_.reset();
        co_return Result<void, ports::GatewayRestartError>();
    }
    net::awaitable<Result<void, ports::GatewayRestartError>> rollback() override {
        calls.push_back("rollback");
        // A failed rollback keeps the prepared port, which lets a test see that it was left
        // behind.
        if (rollback_error) co_return Err(*rollback_error);
        prepared_.reset();
        co_return Result<void, ports::GatewayRestartError>();
    }

private:
    std::uint16_t serving_;
    std::optional<std::uint16_t> prepared_;
};

// FakeLink: the device link's endpoint announcements, with scripted failures.
class FakeLink final : public ports::DeviceLink {
public:
    std::deque<std::optional<std::string>> endpoint_failures;  // next announcements; text = fails
    std::vector<std::uint16_t> announced;
    std::vector<std::string> methods;
    std::vector<ports::LinkCaller> callers;

    net::awaitable<Result<json::value, RpcErrorData>> handle_rpc(std::string method, std::optional<json::value>,
                                                                 ports::LinkCaller caller) override {
        methods.push_back(method);
        callers.push_back(caller);
        // Echoes the method under "link", so a test can tell that the answer came from the link
        // and for which call.
        co_return json::value(json::object{{"link", method}});
    }
    net::awaitable<Result<void, Error>> on_endpoint_changed(state::ListenAddress address) override {
        // Noted even when the announcement is about to fail, so a change followed by its reversal
        // shows both ports in order.
        announced.push_back(address.port);
        std::optional<std::string> failure;
        if (!endpoint_failures.empty()) {
            failure = endpoint_failures.front();
            endpoint_failures.pop_front();
        }
        if (failure) co_return Err(Error::message(*failure));
        co_return Result<void, Error>();
    }
};

class FakeLiveApi final : public ports::LiveApiSettings {
public:
    ports::EndpointToggles toggles;
    std::string token;
    // Counted apart from store_token(), so a test can check that a new token was also signalled,
    // and how often.
    int credential_signals = 0;

    void apply_toggles(const ports::EndpointToggles& value) override { toggles = value; }
    std::string current_token() const override { return token; }
    void store_token(std::string value) override { token = std::move(value); }
    void signal_credential_change() override { ++credential_signals; }
};

// FakeCaptureHost: the capture entry parks every prompted download with a new transaction id;
// a silent one answers with a made-up task id.
class FakeCaptureHost final : public ports::CaptureHost {
public:
    // The queue is shared: a capture parked here is visible to whoever holds the same pointer.
    explicit FakeCaptureHost(std::shared_ptr<agent::capture::PendingCaptures> captures) : captures_(std::move(captures)) {}

    ports::CaptureSettings settings;
    std::optional<protocol::CategoryRoute> route;  // given to every parked capture
    std::vector<std::pair<protocol::DownloadRequest, ports::SubmitMode>> submitted;

    net::awaitable<Result<json::value, ports::CaptureConfirmError>> submit(protocol::DownloadRequest download,
                                                                             ports::SubmitMode mode) override {
        // Copied here because the download is moved into the capture further down.
        submitted.emplace_back(download, mode);
        if (mode == ports::SubmitMode::immediate) co_return json::value(json::object{{"taskIds", json::array{"task-now"}}});
        agent::capture::PendingCapture capture;
        // Ids run tx-1, tx-2 and so on per host, so tests can name them in advance. Immediate
        // submissions use up no number.
        capture.transaction_id = "tx-" + std::to_string(++counter_);
        capture.dto.transaction_id = capture.transaction_id;
        capture.dto.url = download.url;
        capture.dto.file_name = download.filename;
        capture.download = std::move(download);
        capture.route = route;
        // Kept aside because the capture is moved into the queue before the answer is built.
        const std::string id = capture.transaction_id;
        auto parked = co_await captures_->push(std::move(capture));
        // A refusal by the queue becomes the caller's error, and no transaction id is handed out.
        if (!parked) co_return Err(parked.error());
        co_return json::value(json::object{{"transactionIds", json::array{json::value(id)}}});
    }
    net::awaitable<ports::CaptureSettings> read_settings() override { co_return settings; }

private:
    std::shared_ptr<agent::capture::PendingCaptures> captures_;
    int counter_ = 0;
};

// Without a principal the credential is default-constructed rather than null, so the context has a
// credential object in both cases.
inline GatewayCallContext context_for(std::optional<ClientPrincipal> principal, bool allow_platform) {
    GatewayCallContext context;
    context.credential = principal ? std::make_shared<SessionCredential>(*principal) : std::make_shared<SessionCredential>();
    context.allow_platform = allow_platform;
    return context;
}

// The id is fixed, as the outcomes compared in tests do not carry it. Leaving params out means
// absent, which differs from passing a JSON null.
inline protocol::RpcRequest request(std::string method, std::optional<json::value> params = std::nullopt) {
    protocol::RpcRequest out;
    out.id = protocol::RequestId(std::int64_t{7});
    out.method = std::move(method);
    out.params = std::move(params);
    return out;
}

}  // namespace quorvale::agent::gateway::testing
