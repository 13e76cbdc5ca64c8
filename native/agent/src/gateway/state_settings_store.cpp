// state_settings_store.cpp: leases of the agent state's gateway settings.
// The lease works on a copy and writes it back into the locked state before every persist and
// when it ends, so a restored copy is what the state keeps.
#include "gateway/state_settings_store.hpp"

namespace quorvale::agent::gateway {

namespace {

class StateLease final : public ports::GatewaySettingsLease {
public:
    StateLease(state::AgentStateStore store, state::AgentStateLock lock)
        : store_(std::move(store)), lock_(std::move(lock)) {
        working_.status = lock_->gateway;
        working_.user_token = lock_->gateway_user_token;
    }
    ~StateLease() override { write_back(); }

    ports::GatewaySettings& settings() override { return working_; }

    net::awaitable<Result<void, Error>> persist_snapshot() override {
        write_back();
        auto written = co_await store_.persist_snapshot(lock_.get());
        if (!written) co_return Err(Error(std::move(written).error()));
        co_return Result<void, Error>();
    }

    net::awaitable<Result<void, Error>> persist_gateway_change(std::optional<std::filesystem::path> endpoint_dir,
                                                               state::ListenAddress address) override {
        write_back();
        auto dir = endpoint_dir.value_or(store_.data_dir()->dir);
        auto written = co_await store_.persist_gateway_change(std::move(dir), lock_.get(), std::move(address));
        if (!written) co_return Err(Error(std::move(written).error()));
        co_return Result<void, Error>();
    }

private:
    void write_back() {
        lock_->gateway = working_.status;
        lock_->gateway_user_token = working_.user_token;
    }

    state::AgentStateStore store_;
    state::AgentStateLock lock_;
    ports::GatewaySettings working_;
};

}  // namespace

net::awaitable<std::unique_ptr<ports::GatewaySettingsLease>> StateSettingsStore::lock() {
    auto lock = co_await store_.lock();
    co_return std::make_unique<StateLease>(store_, std::move(lock));
}

}  // namespace quorvale::agent::gateway
