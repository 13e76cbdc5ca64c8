// remote_task.cpp: the remote task record, with its two members that have rules of their own.
// Progress never leaves as null, so the state file that stores it always reads back.
#include "protocol/remote_task.hpp"

#include <cmath>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Reading and writing of a remote task go through the record table in the header, and these
// definitions supply the pieces that table cannot express. Progress and null-tolerant text each
// have two readers, one per node kind, which share a template so that both sources follow the same
// rules. A failed read returns false up through the codec.
QUORVALE_JSON_CODEC_IMPL(RemoteTaskDto)

std::string_view wire_name(RemoteTaskStatus status) { return enum_name(status); }

RemoteTaskStatus remote_task_status_from_str(std::string_view name) {
    return enum_from_str<RemoteTaskStatus>(name).value_or(RemoteTaskStatus::unknown);
}

json::value RemoteTaskDto::to_value_list(const std::vector<RemoteTaskDto>& list) { return protocol::to_value(list); }

namespace {

// NaN and both infinities become 0, while 42.5 passes unchanged.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

template <typename Node>
bool read_progress(const Node& node, RemoteTaskProgress& out, ReadContext& ctx) {
    if (kind_of(node) == NodeKind::null) {
        out.value = 0;
        return true;
    }
    // Reading into a local leaves `out` untouched when the number codec fails.
    double value = 0;
    if (!Codec<double>::read(node, value, ctx)) return false;
    out.value = finite_or_zero(value);
    return true;
}

template <typename Node>
bool read_null_as_empty(const Node& node, NullAsEmptyText& out, ReadContext& ctx) {
    // In value mode a null skips this branch and reaches the string codec like any other node, so
    // only the other modes turn it into empty text.
    if (kind_of(node) == NodeKind::null && ctx.mode != ReadMode::value) {
        out.value.clear();
        return true;
    }
    return Codec<std::string>::read(node, out.value, ctx);
}

}  // namespace

bool RemoteTaskProgress::json_read(const ValueNode& node, RemoteTaskProgress& out, ReadContext& ctx) {
    return read_progress(node, out, ctx);
}

bool RemoteTaskProgress::json_read(const TapeNode& node, RemoteTaskProgress& out, ReadContext& ctx) {
    return read_progress(node, out, ctx);
}

void RemoteTaskProgress::json_write(std::string& out, const RemoteTaskProgress& progress) {
    // The check is repeated here because `value` is public and code can assign NaN to it without
    // passing through the reader.
    json_writer::f64(out, finite_or_zero(progress.value));
}

json::value RemoteTaskProgress::json_to_value(const RemoteTaskProgress& progress) {
    return finite_or_zero(progress.value);
}

bool NullAsEmptyText::json_read(const ValueNode& node, NullAsEmptyText& out, ReadContext& ctx) {
    return read_null_as_empty(node, out, ctx);
}

bool NullAsEmptyText::json_read(const TapeNode& node, NullAsEmptyText& out, ReadContext& ctx) {
    return read_null_as_empty(node, out, ctx);
}

void NullAsEmptyText::json_write(std::string& out, const NullAsEmptyText& text) { json_writer::string(out, text.value); }

json::value NullAsEmptyText::json_to_value(const NullAsEmptyText& text) { return json::string(text.value); }

}  // namespace quorvale::protocol
