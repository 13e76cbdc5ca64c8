// snapshot.hpp: the snapshot a service hands a new peer, and the frame of every later event.
// Both carry the sender's epoch and sequence so the receiver joins them without loss or repeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/agent_event.hpp"
#include "protocol/agent_snapshot.hpp"
#include "protocol/daemon_event.hpp"
#include "protocol/daemon_snapshot.hpp"
#include "protocol/hello.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

inline constexpr std::string_view kEventMethod = "service.event";

// The event of a frame, tagged by the kind of service that sent it. The tag is a role, read as
// A role reads as "daemon", "agent", or a one-member object naming one with null.
struct ServiceEvent {
    std::variant<DaemonEvent, AgentEvent> event;

    PeerRole service() const noexcept { return static_cast<PeerRole>(event.index()); }
    bool operator==(const ServiceEvent&) const = default;
    QUORVALE_JSON_CODEC(ServiceEvent);

    static constexpr auto json_union() {
        return adjacently_tagged("ServiceEvent", "service", "event", &ServiceEvent::event, {"daemon", "agent"})
            .tag_as_enum();
    }
};

// A text made from the value of the record holding it, made once by its first reader and then
// shared by every other, also across threads: a frame published to many sessions is written out
// once, not once per session. It takes no part in comparisons; a copy starts without the text, and
// an assigned record drops it (its value changed).
class TextOnce {
public:
    TextOnce() = default;
    TextOnce(const TextOnce&) noexcept {}
    TextOnce& operator=(const TextOnce&) noexcept {
        delete text_.exchange(nullptr);
        return *this;
    }
    ~TextOnce() { delete text_.load(); }

    // The text, made by `write(out)` the first time; two first readers at once may both write it,
    // and one of the two texts is kept.
    template <typename Write>
    const std::string& get(Write write) const {
        if (const std::string* made = text_.load(std::memory_order_acquire)) return *made;
        auto fresh = std::make_unique<std::string>();
        write(*fresh);
        std::string* expected = nullptr;
        if (text_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
            return *fresh.release();
        }
        return *expected;
    }

    friend bool operator==(const TextOnce&, const TextOnce&) noexcept { return true; }

private:
    mutable std::atomic<std::string*> text_{nullptr};
};

// The params of every "service.event" notification.
struct EventFrame {
    std::string epoch;
    std::uint64_t sequence = 0;
    // The sequence the receiver must have reached for this frame to follow without a gap.
    std::optional<std::uint64_t> previous;
    ServiceEvent event;
    // The JSON text of `event`, for writers that send one frame to many receivers.
    TextOnce event_text;

    bool operator==(const EventFrame&) const = default;
    QUORVALE_JSON_CODEC(EventFrame);

    static constexpr auto json_record() {
        using R = EventFrame;
        return record("EventFrame",
                      field("epoch", &R::epoch),
                      field("sequence", &R::sequence),
                      field("previous", &R::previous),
                      field("event", &R::event));
    }

    [[nodiscard]] static Result<EventFrame, ReadError> deserialize(const json::value& value) { return from_value(value); }
};

// The state inside a snapshot, tagged by the role of the service whose state it is (read as the
// hello's role is: "daemon", "agent", or {"agent": null}).
struct SnapshotBody {
    std::variant<Box<DaemonSnapshot>, Box<AgentSnapshot>> snapshot;

    PeerRole role() const noexcept { return static_cast<PeerRole>(snapshot.index()); }
    bool operator==(const SnapshotBody&) const = default;
    QUORVALE_JSON_CODEC(SnapshotBody);

    static constexpr auto json_union() {
        return adjacently_tagged("SnapshotBody", "role", "snapshot", &SnapshotBody::snapshot, {"daemon", "agent"})
            .tag_as_enum();
    }
};

// The result of "system.snapshot": the state including every event of the epoch up to `sequence`.
struct Snapshot {
    std::string epoch;
    std::uint64_t sequence = 0;
    SnapshotBody body;

    bool operator==(const Snapshot&) const = default;
    QUORVALE_JSON_CODEC(Snapshot);

    static constexpr auto json_record() {
        using R = Snapshot;
        return record("Snapshot", field("epoch", &R::epoch), field("sequence", &R::sequence), field("body", &R::body));
    }

    [[nodiscard]] static Result<Snapshot, ReadError> deserialize(const json::value& value) { return from_value(value); }
};

}  // namespace quorvale::protocol
