// runtime_test_support.hpp: running coroutines from the runtime tests with hard deadlines, and
// building hub frames and daemon events without repeating their nesting in every test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "protocol/agent_event.hpp"
#include "protocol/snapshot.hpp"
#include "../test_runtime.hpp"

namespace quorvale::agent::testing {

namespace net = boost::asio;
using protocol::AgentEvent;
using protocol::DaemonEvent;
using protocol::WsServerMsg;

// Same wrapping as engine_event, but with a fixed parameter type, so no template argument has to
// be deduced.
inline AgentEvent engine(WsServerMsg::TaskProgress progress) {
    return AgentEvent::daemon(DaemonEvent{WsServerMsg{std::move(progress)}});
}

// Only the id, status and speed vary between calls; the file name, directory and URL are fixed
// sample values, and other fields keep their defaults.
inline WsServerMsg::TaskProgress progress(std::string task_id, std::int32_t status, std::int64_t speed = 0) {
    WsServerMsg::TaskProgress p;
    p.task_id = std::move(task_id);
    p.status = status;
    p.speed = speed;
    p.file_name = "file.bin";
    p.save_dir = "/downloads";
    p.url = "https://example.com/file.bin";
    return p;
}

inline protocol::TaskDto task(std::string task_id, std::int32_t status) {
    protocol::TaskDto t;
    t.task_id = std::move(task_id);
    t.status = status;
    return t;
}

// Wraps in two steps, first as a WsServerMsg and then as a DaemonEvent. Use daemon_event for a
// payload that DaemonEvent holds directly.
template <typename Message>
AgentEvent engine_event(Message message) {
    return AgentEvent::daemon(DaemonEvent{WsServerMsg{std::move(message)}});
}

template <typename Payload>
AgentEvent daemon_event(Payload payload) {
    return AgentEvent::daemon(DaemonEvent{std::move(payload)});
}

// The frame is const and shared, so several holders can keep it without copying. The caller
// chooses the sequence number, and nothing here checks or advances it; frames share an epoch
// unless another is passed.
inline std::shared_ptr<const protocol::EventFrame> frame(std::uint64_t sequence, AgentEvent event,
                                                         std::string epoch = "epoch-1") {
    return std::make_shared<const protocol::EventFrame>(
        protocol::EventFrame{std::move(epoch), sequence, std::nullopt, protocol::ServiceEvent{std::move(event)}});
}

}  // namespace quorvale::agent::testing
