// component_status.hpp: the daemon's status of the outside tools it manages (ffmpeg, ytdlp).
// Carried unchanged from the daemon to the agent's clients; the agent reads no meaning into any member.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// The six members both tools report. The tool is a type parameter only so that reader errors
// name the record of the variant being read ("struct ComponentFfmpegStatus").
template <typename Tool>
struct ComponentStatus {
    std::string source;
    std::string path;
    std::string version;
    std::string managed_version;
    std::string system_path;
    bool managed_supported = false;

    bool operator==(const ComponentStatus&) const = default;

    static constexpr auto json_record() {
        using R = ComponentStatus;
        return record(Tool::kRecordName,
                      field("source", &R::source),
                      field("path", &R::path),
                      field("version", &R::version),
                      field("managedVersion", &R::managed_version),
                      field("systemPath", &R::system_path),
                      field("managedSupported", &R::managed_supported));
    }
};

struct FfmpegTool {
    static constexpr std::string_view kRecordName = "ComponentFfmpegStatus";
};
struct YtdlpTool {
    static constexpr std::string_view kRecordName = "ComponentYtdlpStatus";
};

using ComponentFfmpegStatus = ComponentStatus<FfmpegTool>;
using ComponentYtdlpStatus = ComponentStatus<YtdlpTool>;

// One entry of a component status list: {"component": tag, "status": that tool's record}.
struct ComponentStatusDto {
    std::variant<ComponentFfmpegStatus, ComponentYtdlpStatus> status;

    bool operator==(const ComponentStatusDto&) const = default;
    QUORVALE_JSON_CODEC(ComponentStatusDto);

    static constexpr auto json_union() {
        return adjacently_tagged("ComponentStatusDto", "component", "status", &ComponentStatusDto::status,
                                 {"ffmpeg", "ytdlp"})
            .with_unit_map_tag();
    }

    // Appends `"name":[...]` to the object being written; an empty list is written as `[]`.
    static void write_json(std::string& out, std::string_view name, const std::vector<ComponentStatusDto>& list) {
        write_json_list_field(out, name, list);
    }
};

}  // namespace quorvale::protocol
