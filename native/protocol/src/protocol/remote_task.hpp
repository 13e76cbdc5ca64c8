// remote_task.hpp: a download dispatched between devices of the cloud account, with its progress.
// The same compact form is stored in agent-state.json and sent in events, so it must always read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// "canceled" with one l. Every name outside the first seven reads as `unknown`.
enum class RemoteTaskStatus { accepted, downloading, paused, completed, failed, canceled, pending, unknown };

constexpr auto json_enum(RemoteTaskStatus) {
    return enumeration_with_fallback<RemoteTaskStatus>(
        "RemoteTaskStatus",
        {"accepted", "downloading", "paused", "completed", "failed", "canceled", "pending", "unknown"},
        RemoteTaskStatus::unknown)
        .with_unit_or_empty_map();
}

std::string_view wire_name(RemoteTaskStatus status);
// Any name outside the vocabulary gives `unknown`; never fails.
RemoteTaskStatus remote_task_status_from_str(std::string_view name);

// A remote task's progress. JSON has no form for a value that is not finite, and a stored null
// would make the next start set the whole state file aside, so such a value is written as 0; a
// null read (as an older writer left it) is 0 too.
struct RemoteTaskProgress {
    double value = 0;

    RemoteTaskProgress() = default;
    RemoteTaskProgress(double v) : value(v) {}
    operator double() const noexcept { return value; }

    bool operator==(const RemoteTaskProgress&) const = default;
    bool operator==(double other) const noexcept { return value == other; }

    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, RemoteTaskProgress& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, RemoteTaskProgress& out, ReadContext& ctx);
    static void json_write(std::string& out, const RemoteTaskProgress& progress);
    static boost::json::value json_to_value(const RemoteTaskProgress& progress);
};

// A text member that reads null as the empty text from the state file and from buffered content;
// a parsed cloud answer must give a string.
struct NullAsEmptyText {
    std::string value;

    NullAsEmptyText() = default;
    NullAsEmptyText(std::string text) : value(std::move(text)) {}
    NullAsEmptyText(const char* text) : value(text) {}
    operator const std::string&() const noexcept { return value; }

    bool operator==(const NullAsEmptyText&) const = default;

    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, NullAsEmptyText& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, NullAsEmptyText& out, ReadContext& ctx);
    static void json_write(std::string& out, const NullAsEmptyText& text);
    static boost::json::value json_to_value(const NullAsEmptyText& text);
};

// Time stamps are the cloud's texts, never parsed. How far the positional form must reach
// differs by path: a parsed cloud answer only `id`, the state file `totalBytes`,
// buffered content (events, snapshots) `error`.
struct RemoteTaskDto {
    std::string id;
    std::string from_device;
    std::string to_device;
    std::string url;
    std::optional<std::string> save_dir;
    NullAsEmptyText file_name;
    RemoteTaskStatus status = RemoteTaskStatus::pending;
    std::optional<std::int64_t> total_bytes;
    std::int64_t downloaded_bytes = 0;
    std::int64_t speed = 0;
    RemoteTaskProgress progress;
    std::optional<std::string> error;
    std::string created_at;
    std::string updated_at;

    bool operator==(const RemoteTaskDto&) const = default;
    QUORVALE_JSON_CODEC(RemoteTaskDto);

    // The list as a JSON array in list order (the agent snapshot's `remoteTasks`).
    [[nodiscard]] static boost::json::value to_value_list(const std::vector<RemoteTaskDto>& list);

    static constexpr auto json_record() {
        using R = RemoteTaskDto;
        return record("RemoteTaskDto",
                      field("id", &R::id),
                      field("fromDevice", &R::from_device, or_default),
                      field("toDevice", &R::to_device, or_default),
                      field("url", &R::url, or_default),
                      field("saveDir", &R::save_dir, null_if_absent | may_end_before_on(value_path)),
                      field("fileName", &R::file_name, or_default),
                      field("status", &R::status, or_default),
                      field("totalBytes", &R::total_bytes, null_if_absent | may_end_before_on(value_path)),
                      field("downloadedBytes", &R::downloaded_bytes, or_default),
                      field("speed", &R::speed, or_default),
                      field("progress", &R::progress, or_default),
                      field("error", &R::error, null_if_absent | may_end_before_on(value_path | text_path)),
                      field("createdAt", &R::created_at, or_default),
                      field("updatedAt", &R::updated_at, or_default));
    }
};

}  // namespace quorvale::protocol
