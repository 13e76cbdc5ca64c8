// pipe.hpp: what travels on a bridge connection: the extension's request, the agent's reply and the
// task entries of a task list, and the limits of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/read_error.hpp"

namespace quorvale::agent::nmh {

namespace json = boost::json;

// The largest request body a peer may send, and the largest reply a browser accepts from a host
// before it drops the message and closes the port.
inline constexpr std::uint32_t kMaxFrameBody = 1024 * 1024;

struct PipeMessage {
    std::uint64_t msg_id = 0;
    std::string action;
    // Every member of the request other than `msg_id` and `action`, in the order sent.
    json::object payload;
};

// Reads one request body; the error carries the reader's position.
Result<PipeMessage, protocol::ReadError> read_pipe_message(std::string_view text);

struct NmhTask {
    std::string task_id;
    std::string file_name;
    std::int32_t status = 0;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t speed = 0;
    std::string error_message;
    std::string created_at;
};

struct PipeReply {
    bool success = false;
    std::optional<std::string> message;
    std::uint64_t msg_id = 0;
    std::optional<std::vector<NmhTask>> tasks;
    std::optional<json::value> data;

    static PipeReply ok(std::uint64_t msg_id, std::string message) {
        return PipeReply{.success = true, .message = std::move(message), .msg_id = msg_id};
    }
    static PipeReply failure(std::uint64_t msg_id, std::string message) {
        return PipeReply{.success = false, .message = std::move(message), .msg_id = msg_id};
    }
};

// The compact JSON of a reply, members in their fixed order, absent ones left out.
std::string write_pipe_reply(const PipeReply& reply);
// The compact JSON of one task entry, as it appears inside `tasks`.
void write_nmh_task(std::string& out, const NmhTask& task);

// The reply to a body that could not be read: "<message> at line L column C", msg_id 0.
PipeReply unreadable_request_reply(const protocol::ReadError& error);

}  // namespace quorvale::agent::nmh
