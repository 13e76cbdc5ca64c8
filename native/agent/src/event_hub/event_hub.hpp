// event_hub.hpp: every change of agent state is applied to the tables, stamped and broadcast here.
// One plain mutex guards tables, epoch and sequence: never wait (no co_await, no I/O) while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/broadcast.hpp"
#include "hotkey/global_shortcuts.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/snapshot.hpp"
#include "event_hub/state_tables.hpp"

namespace quorvale::agent::event_hub {

// Frames are built once and shared by every receiver; nobody may change a frame after publish.
using SharedEventFrame = std::shared_ptr<const protocol::EventFrame>;
// A subscriber's end of the hub broadcast. recv() gives the next frame, RecvError lagged with the
// number of frames lost (reading then goes on with the oldest frame still held), or closed once
// the hub is gone and everything sent has been read.
using EventReceiver = async::BroadcastReceiver<SharedEventFrame>;

// Frames the broadcast holds for a subscriber that has not read them yet.
inline constexpr std::size_t kEventBroadcastCapacity = 8192;
// Task or queue lists longer than this are broadcast as a "tablesReloading" notice: clients load
// such tables in pages instead of receiving them in every connection.
inline constexpr std::size_t kBroadcastListLimit = 2000;

struct EventHubState {
    AgentStateTables tables;
    std::string epoch;
    std::uint64_t sequence = 0;
};

// EventHubGuard: locked access to the tables, the epoch and the sequence together. Publishers
// wait while it lives, so copy what you need and let it go; never wait while holding it.
class EventHubGuard {
public:
    EventHubGuard(EventHubGuard&&) noexcept = default;
    EventHubGuard& operator=(EventHubGuard&&) noexcept = default;

    AgentStateTables& tables() noexcept { return state_->tables; }
    const AgentStateTables& tables() const noexcept { return state_->tables; }
    const std::string& epoch() const noexcept { return state_->epoch; }
    std::uint64_t sequence() const noexcept { return state_->sequence; }

private:
    friend class EventHub;
    EventHubGuard(std::shared_ptr<const void> owner, std::unique_lock<std::mutex> lock, EventHubState& state)
        : owner_(std::move(owner)), lock_(std::move(lock)), state_(&state) {}

    // Keeps the hub alive while locked; declared first so the lock is released before it goes.
    std::shared_ptr<const void> owner_;
    std::unique_lock<std::mutex> lock_;
    EventHubState* state_;
};

// EventHub: a cheap, copyable handle; copies share one hub. The broadcast ends for every receiver
// once the last handle is gone.
class EventHub final : public hotkey::ShortcutHub {
public:
    // Takes the initial tables; makes a new random epoch, sequence 0 and a broadcast without receivers.
    explicit EventHub(AgentStateTables initial);
    // As above but continuing after `sequence` (the saturation at the largest value can be shown).
    EventHub(AgentStateTables initial, std::uint64_t sequence);

    // Applies `event` to the tables, stamps it and hands it to every current subscriber. Never
    // fails and never waits for a subscriber. Once it returns, later readers of the tables see the
    // change, and every receiver that existed during the call finds the frame.
    SharedEventFrame publish(protocol::AgentEvent event);
    // As publish for each event in order, under one hold of the hub's lock, and with one wake of
    // the subscribers for them all: an engine burst of a thousand events costs each subscriber one
    // trip through the runtime instead of a thousand.
    void publish_all(std::vector<protocol::AgentEvent> events);

    // A receiver of the frames published after this call. Does not take the hub mutex; pair it
    // with snapshot() (called after subscribing) to know where the frames continue the state.
    EventReceiver subscribe() const;

    // The tables as an agent snapshot (the daemon part with all its rows), with the epoch and the
    // sequence of the last event they contain.
    protocol::Snapshot snapshot() const;

    // Locked access to tables, epoch and sequence (the gateway's snapshot and table pages).
    EventHubGuard lock() const;

    // Fixed for the life of the hub, so readable without the lock.
    const std::string& epoch() const noexcept;
    // Receivers currently alive.
    std::size_t subscriber_count() const;

    // ShortcutHub
    void read_preferences(const std::function<void(const hotkey::PreferenceValues&)>& read) override;
    void update_shell(const std::function<std::optional<protocol::ShellStatusDto>(const protocol::ShellStatusDto&)>&
                          decide) override;

    friend bool operator==(const EventHub& a, const EventHub& b) noexcept { return a.shared_ == b.shared_; }

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The form in which a published event is broadcast: a daemon snapshot without its task and
// queue-position rows, and over-long task or queue-position lists as "tablesReloading".
protocol::AgentEvent reduce_for_broadcast(protocol::AgentEvent event);

// The snapshot without task and queue-position rows; the totals then count the rows it carried.
protocol::DaemonSnapshot without_table_rows(const protocol::DaemonSnapshot& snapshot);

}  // namespace quorvale::agent::event_hub
