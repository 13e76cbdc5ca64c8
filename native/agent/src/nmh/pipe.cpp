// pipe.cpp: reading requests through the text reader, so that errors carry a position and a
// repeated `msg_id` or `action` is refused; writing replies with the compact writer.
#include "nmh/pipe.hpp"

#include <fmt/format.h>

#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/record.hpp"
#include "protocol/tape.hpp"

namespace quorvale::agent::nmh {

namespace {

// The two members the bridge itself reads; the record is open, so the payload members pass.
struct PipeMessageHead {
    std::optional<std::uint64_t> msg_id;
    std::string action;

    static constexpr auto json_record() {
        using R = PipeMessageHead;
        return protocol::record("PipeMessage", protocol::field("msg_id", &R::msg_id),
                                protocol::field("action", &R::action));
    }
};

}  // namespace

Result<PipeMessage, protocol::ReadError> read_pipe_message(std::string_view text) {
    auto head = protocol::from_json<PipeMessageHead>(text);
    if (!head.ok()) return Err(std::move(head).error());
    // The same reader with the same depth limit: a text the record reader took reads here too.
    auto parsed = protocol::json_text::parse_value(text);
    if (!parsed.ok()) return Err(std::move(parsed).error());
    if (!parsed.value().is_object()) return Err(protocol::ReadError("invalid type: expected struct PipeMessage", 1, 1));
    PipeMessage message{.msg_id = head.value().msg_id.value_or(0), .action = std::move(head.value().action)};
    for (auto& member : parsed.value().get_object()) {
        if (member.key() == "msg_id" || member.key() == "action") continue;
        message.payload.emplace(member.key(), std::move(member.value()));
    }
    return message;
}

void write_nmh_task(std::string& out, const NmhTask& task) {
    namespace w = protocol::json_writer;
    out += "{\"taskId\":";
    w::string(out, task.task_id);
    out += ",\"fileName\":";
    w::string(out, task.file_name);
    out += ",\"status\":";
    w::i64(out, task.status);
    out += ",\"downloadedBytes\":";
    w::u64(out, task.downloaded_bytes);
    out += ",\"totalBytes\":";
    w::u64(out, task.total_bytes);
    out += ",\"speed\":";
    w::u64(out, task.speed);
    out += ",\"errorMessage\":";
    w::string(out, task.error_message);
    out += ",\"createdAt\":";
    w::string(out, task.created_at);
    out += '}';
}

std::string write_pipe_reply(const PipeReply& reply) {
    namespace w = protocol::json_writer;
    std::string out;
    out.reserve(128);
    out += "{\"success\":";
    w::boolean(out, reply.success);
    if (reply.message) {
        out += ",\"message\":";
        w::string(out, *reply.message);
    }
    out += ",\"msg_id\":";
    w::u64(out, reply.msg_id);
    if (reply.tasks) {
        out += ",\"tasks\":[";
        bool first = true;
        for (const auto& task : *reply.tasks) {
            if (!first) out += ',';
            first = false;
            write_nmh_task(out, task);
        }
        out += ']';
    }
    if (reply.data) {
        out += ",\"data\":";
        w::value(out, *reply.data);
    }
    out += '}';
    return out;
}

PipeReply unreadable_request_reply(const protocol::ReadError& error) {
    return PipeReply::failure(0, fmt::format("{} at line {} column {}", error.message(), error.line(), error.column()));
}

}  // namespace quorvale::agent::nmh
