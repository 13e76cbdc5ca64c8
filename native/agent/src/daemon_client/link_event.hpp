// link_event.hpp: the messages the daemon client hands to the daemon event projection.
// The queue carrying them is bounded; its sender waits for room, so nothing is ever dropped.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "protocol/record.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/snapshot.hpp"

namespace quorvale::agent::daemon_client {

// DaemonLinkEvent: one item of the daemon event queue, in the order a link produces them:
// Connected once per good connection (before any event of that link), then the link's frames,
// then Disconnected when it ends; Fatal once, just before the connection task gives up for good.
struct DaemonLinkEvent {
    // The handshake's snapshot, its task list and queue positions already completed by pages.
    struct Connected {
        protocol::Box<protocol::Snapshot> snapshot;
    };
    // One frame that passed the epoch and sequence checks, or the complete data that replaced a
    // table reload announcement. Held in an allocation of its own so a queue item stays small.
    struct Frame {
        protocol::Box<protocol::EventFrame> frame;
    };
    // An established link ended; the next Connected brings the whole state again.
    struct Disconnected {
        // The agent was quitting and no longer starts the daemon: the end was asked for.
        bool quitting = false;
    };
    // The connection task has given up; no further item follows.
    struct Fatal {
        protocol::RpcErrorData error;
    };

    std::variant<Connected, Frame, Disconnected, Fatal> value;

    static DaemonLinkEvent connected(protocol::Snapshot snapshot) {
        return {Connected{protocol::Box<protocol::Snapshot>(std::move(snapshot))}};
    }
    static DaemonLinkEvent frame(protocol::EventFrame frame) {
        return {Frame{protocol::Box<protocol::EventFrame>(std::move(frame))}};
    }
    static DaemonLinkEvent disconnected(bool quitting = false) { return {Disconnected{.quitting = quitting}}; }
    static DaemonLinkEvent fatal(protocol::RpcErrorData error) { return {Fatal{std::move(error)}}; }

    bool is_connected() const noexcept { return std::holds_alternative<Connected>(value); }
    bool is_frame() const noexcept { return std::holds_alternative<Frame>(value); }
    bool is_disconnected() const noexcept { return std::holds_alternative<Disconnected>(value); }
    bool is_fatal() const noexcept { return std::holds_alternative<Fatal>(value); }
};

// Capacity of the daemon event queue.
inline constexpr std::size_t kLinkEventQueueCapacity = 1024;

}  // namespace quorvale::agent::daemon_client
