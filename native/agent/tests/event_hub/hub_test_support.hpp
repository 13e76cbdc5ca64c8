// hub_test_support.hpp: building daemon and agent events for the hub, table and projection tests,
// and draining a hub receiver without waiting.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/agent_event.hpp"
#include "protocol/daemon_event.hpp"
#include "protocol/engine_message.hpp"
#include "event_hub/event_hub.hpp"

namespace quorvale::agent::event_hub::hub_testing {

using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::WsServerMsg;

inline protocol::TaskDto task(std::string id, std::int32_t status = protocol::task_status::kDownloading) {
    protocol::TaskDto row;
    row.task_id = std::move(id);
    row.status = status;
    row.file_name = row.task_id + ".bin";
    return row;
}

inline std::vector<protocol::TaskDto> tasks(std::size_t count, std::string_view prefix = "t") {
    std::vector<protocol::TaskDto> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) rows.push_back(task(std::string(prefix) + std::to_string(i)));
    return rows;
}

inline std::vector<protocol::QueuePositionDto> positions(std::size_t count) {
    std::vector<protocol::QueuePositionDto> rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back({"q" + std::to_string(i), static_cast<std::int32_t>(i + 1), static_cast<std::int64_t>(i * 10)});
    }
    return rows;
}

inline AgentEvent daemon_event(DaemonEvent event) {
    return AgentEvent::daemon(std::move(event));
}

inline AgentEvent engine(WsServerMsg message) {
    return AgentEvent::daemon(DaemonEvent{std::move(message)});
}

// Every frame the receiver holds right now, in order; lag reports are failures.
inline std::vector<SharedEventFrame> drain(EventReceiver& receiver) {
    std::vector<SharedEventFrame> frames;
    for (;;) {
        auto next = receiver.try_recv();
        if (!next.ok()) {
            EXPECT_EQ(next.error().kind, async::ChannelErrc::empty) << next.error().display();
            return frames;
        }
        frames.push_back(std::move(next).value());
    }
}

// The agent event a frame carries (the test fails when it carries a daemon event).
inline const AgentEvent& agent_event_of(const protocol::EventFrame& frame) {
    const auto* event = std::get_if<AgentEvent>(&frame.event.event);
    if (event == nullptr) {
        ADD_FAILURE() << "frame of the daemon side";
        static const AgentEvent none{};
        return none;
    }
    return *event;
}

}  // namespace quorvale::agent::event_hub::hub_testing
