// gateway_params.hpp: the params records of the agent's own gateway methods (power, sound, platform,
// diagnostics, remote tasks, sync, cloud endpoint, plugin favourites, gateway settings, capture).
// Read them with read_params<T> (params_reader.hpp) before any of the method's own work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/create_task.hpp"
#include "protocol/group_create.hpp"
#include "protocol/params_reader.hpp"
#include "protocol/record.hpp"

namespace quorvale::protocol {

// "agent.power.arm"
struct PowerArmParams {
    // Unsigned, so a negative delay has no representation. The 0 is only the state of a freshly
    // built object: the table below requires the member when reading.
    std::uint64_t delay_secs = 0;

    // The defaulted comparison takes in each data member, so a member added later counts at once,
    // whether or not it is also put into the table.
    bool operator==(const PowerArmParams&) const = default;
    QUORVALE_JSON_CODEC(PowerArmParams);

    static constexpr auto json_record() {
        // The table ties a wire name to a member pointer, so renaming the C++ member leaves the
        // JSON unchanged. Order counts as well, because the array form goes by position: [30]
        // gives delay_secs 30, just as {"delaySecs": 30} does.
        return record("PowerArmParams", field("delaySecs", &PowerArmParams::delay_secs));
    }
};

// "agent.sound.preview": `value` is a sound setting value, parsed only when the preview runs.
struct SoundPreviewParams {
    std::string value;

    bool operator==(const SoundPreviewParams&) const = default;
    QUORVALE_JSON_CODEC(SoundPreviewParams);

    static constexpr auto json_record() {
        return record("SoundPreviewParams", field("value", &SoundPreviewParams::value));
    }
};

// "agent.platform.setAutostart" and "agent.platform.setFileAssociation"
struct PlatformToggleParams {
    bool enabled = false;

    bool operator==(const PlatformToggleParams&) const = default;
    QUORVALE_JSON_CODEC(PlatformToggleParams);

    static constexpr auto json_record() {
        // Without or_default a missing "enabled" is a read error. It must not turn into false,
        // which would be taken as a request to switch the setting off.
        return record("PlatformToggleParams", field("enabled", &PlatformToggleParams::enabled));
    }
};

// "agent.platform.setUrlProtocol"
struct PlatformUrlProtocolParams {
    std::string scheme;
    bool enabled = false;

    bool operator==(const PlatformUrlProtocolParams&) const = default;
    QUORVALE_JSON_CODEC(PlatformUrlProtocolParams);

    static constexpr auto json_record() {
        using R = PlatformUrlProtocolParams;
        // Both members are required. In the array form the scheme comes first, so swapping the two
        // fields would break callers that send ["magnet", true].
        return record("PlatformUrlProtocolParams", field("scheme", &R::scheme), field("enabled", &R::enabled));
    }
};

// "agent.platform.openPath": `reveal` shows the path in its folder instead of opening it.
struct PlatformOpenPathParams {
    std::string path;
    bool reveal = false;

    bool operator==(const PlatformOpenPathParams&) const = default;
    QUORVALE_JSON_CODEC(PlatformOpenPathParams);

    static constexpr auto json_record() {
        using R = PlatformOpenPathParams;
        // Only "path" has to be given: {"path": "a.txt"} reads with reveal false and so asks for
        // the file to be opened.
        return record("PlatformOpenPathParams", field("path", &R::path), field("reveal", &R::reveal, or_default));
    }
};

// "agent.platform.fileIcon": the icon of a file by path, or of a file-name extension, at `size` pixels.
struct PlatformFileIconParams {
    std::string extension;
    // The optional keeps "no path given" apart from an empty text. The extension has no such
    // distinction: left out, it reads as empty.
    std::optional<std::string> path;
    std::uint32_t size = 0;

    bool operator==(const PlatformFileIconParams&) const = default;
    QUORVALE_JSON_CODEC(PlatformFileIconParams);

    static constexpr auto json_record() {
        using R = PlatformFileIconParams;
        // The required size stands after two members that may be left out, so an array must still
        // fill their positions to reach it. An object of "size" alone reads too, with an empty
        // extension and no path, so a successful read does not promise that a file was named.
        return record("PlatformFileIconParams",
                      field("extension", &R::extension, or_default),
                      field("path", &R::path, or_default),
                      field("size", &R::size));
    }
};

// "agent.diagnostics.repair": the members of the doctor's offered repair.
struct DiagnosticRepairParams {
    std::string action;
    NonNullText target;

    bool operator==(const DiagnosticRepairParams&) const = default;
    QUORVALE_JSON_CODEC(DiagnosticRepairParams);

    static constexpr auto json_record() {
        using R = DiagnosticRepairParams;
        // The two flags belong together: omit_default drops a default target when writing, and
        // or_default accepts its absence when reading. A repair without a target therefore
        // survives a round trip.
        return record("DiagnosticRepairParams",
                      field("action", &R::action),
                      field("target", &R::target, or_default | omit_default));
    }
};

// "agent.diagnostics.exportLogs": where the support bundle is written.
struct LogExportParams {
    std::string target_path;

    bool operator==(const LogExportParams&) const = default;
    QUORVALE_JSON_CODEC(LogExportParams);

    static constexpr auto json_record() {
        return record("LogExportParams", field("targetPath", &LogExportParams::target_path));
    }
};

// "agent.remote.dispatch": send the download at `url` to the cloud device `to_device`.
struct RemoteDispatchParams {
    std::string to_device;
    std::string url;
    // Here and in save_dir an empty optional means the caller gave nothing, which stays distinct
    // from an empty text that was sent.
    std::optional<std::string> file_name;
    std::optional<std::string> save_dir;

    bool operator==(const RemoteDispatchParams&) const = default;
    QUORVALE_JSON_CODEC(RemoteDispatchParams);

    static constexpr auto json_record() {
        using R = RemoteDispatchParams;
        return record("RemoteDispatchParams",
                      field("toDevice", &R::to_device),
                      field("url", &R::url),
                      field("fileName", &R::file_name, or_default),
                      field("saveDir", &R::save_dir, or_default));
    }
};

// The underscore is there because delete is a C++ keyword; it does not reach the wire. The
// enumerators must stay in the order of the names in json_enum.
enum class RemoteCommandAction { pause, resume, cancel, delete_ };

// The parameter is unnamed because only its type matters, to pick this overload for the enum.
// Names pair with enumerators by position: pause is 0 and takes "pause", delete_ is 3 and takes
// "delete". Reordering one list alone would send the wrong action.
constexpr auto json_enum(RemoteCommandAction) {
    return enumeration<RemoteCommandAction>("RemoteCommandAction", {"pause", "resume", "cancel", "delete"});
}

std::string_view wire_name(RemoteCommandAction action);
// For a caller that holds the action as a bare JSON value instead of a whole RemoteCommandParams.
// The result must be checked before use, since the value may not be a known action.
[[nodiscard]] Result<RemoteCommandAction, ReadError> remote_command_action_from_value(const json::value& value);

// "agent.remote.command"
struct RemoteCommandParams {
    std::string task_id;
    // The initialiser only gives a freshly built object a defined value. A message without
    // "action" is refused, not read as a pause.
    RemoteCommandAction action = RemoteCommandAction::pause;
    std::optional<std::string> command_id;
    bool delete_files = false;

    bool operator==(const RemoteCommandParams&) const = default;
    QUORVALE_JSON_CODEC(RemoteCommandParams);

    static constexpr auto json_record() {
        using R = RemoteCommandParams;
        // Deleting files has to be asked for: {"taskId": "t1", "action": "delete"} reads with
        // delete_files false. The table does not tie the flag to the delete action, so it can also
        // arrive true beside "pause".
        return record("RemoteCommandParams",
                      field("taskId", &R::task_id),
                      field("action", &R::action),
                      field("commandId", &R::command_id, or_default),
                      field("deleteFiles", &R::delete_files, or_default));
    }
};

// "agent.sync.setLocalOnly": `local_only` true keeps the keys out of sync, false lets them sync again.
struct SyncLocalOnlyParams {
    std::vector<std::string> keys;
    bool local_only = false;

    bool operator==(const SyncLocalOnlyParams&) const = default;
    QUORVALE_JSON_CODEC(SyncLocalOnlyParams);

    static constexpr auto json_record() {
        using R = SyncLocalOnlyParams;
        // One flag covers the whole list, so making some keys local and others synced takes two
        // calls. An empty list is still a list and reads without error.
        return record("SyncLocalOnlyParams", field("keys", &R::keys), field("localOnly", &R::local_only));
    }
};

// "agent.cloud.endpointSet"
struct CloudEndpointSetParams {
    std::string base_url;

    bool operator==(const CloudEndpointSetParams&) const = default;
    QUORVALE_JSON_CODEC(CloudEndpointSetParams);

    static constexpr auto json_record() {
        // The address may be left out, so {} reads and leaves base_url empty. The method has to
        // handle the empty text itself, as the read does not refuse it.
        return record("CloudEndpointSetParams", field("baseUrl", &CloudEndpointSetParams::base_url, or_default));
    }
};

// "agent.pluginFavorite.set"
struct PluginFavoriteSetRequest {
    std::string plugin_id;
    bool favorited = false;

    bool operator==(const PluginFavoriteSetRequest&) const = default;
    QUORVALE_JSON_CODEC(PluginFavoriteSetRequest);

    static constexpr auto json_record() {
        using R = PluginFavoriteSetRequest;
        // The call carries the wanted state, not a flip, so sending it twice asks for the same
        // thing. Both members are required.
        return record("PluginFavoriteSetRequest", field("pluginId", &R::plugin_id), field("favorited", &R::favorited));
    }
};

// "agent.gateway.patch": a member that is not given leaves its setting as it is.
struct GatewayPatchParams {
    // Each of these switches has three states: empty, false and true. Test has_value() or compare
    // with nullopt before reading the value; an optional holding false is itself true in a
    // condition.
    std::optional<bool> takeover_enabled;
    std::optional<bool> jsonrpc_enabled;
    std::optional<bool> api_enabled;
    std::optional<bool> mcp_enabled;
    std::optional<bool> cors_enabled;
    std::optional<bool> lan_enabled;
    // The type limits the port to 0 through 65535. Zero is a value that was given, not a sign of
    // absence.
    std::optional<std::uint16_t> port;
    std::optional<std::string> user_token;
    // A plain bool is enough, because this is a request and not a stored setting: false and "not
    // given" mean the same. The table also lets it arrive together with a user_token.
    bool regenerate_user_token = false;

    bool operator==(const GatewayPatchParams&) const = default;
    QUORVALE_JSON_CODEC(GatewayPatchParams);

    // The first eight keep their positions in the array form: null stands for "not given".
    static constexpr auto json_record() {
        using R = GatewayPatchParams;
        // For example [null, null, null, null, null, null, 8080, null] gives only the port, and
        // the missing ninth element reads as false. A new member belongs at the end with
        // or_default, or the arrays that callers already send would shift or fail.
        return record("GatewayPatchParams",
                      field("takeoverEnabled", &R::takeover_enabled),
                      field("jsonrpcEnabled", &R::jsonrpc_enabled),
                      field("apiEnabled", &R::api_enabled),
                      field("mcpEnabled", &R::mcp_enabled),
                      field("corsEnabled", &R::cors_enabled),
                      field("lanEnabled", &R::lan_enabled),
                      field("port", &R::port),
                      field("userToken", &R::user_token),
                      field("regenerateUserToken", &R::regenerate_user_token, or_default));
    }
};

// "agent.capture.submitTorrentFile": capture the torrent file at `path`.
struct CaptureSubmitTorrentFileParams {
    std::string path;
    bool silent = false;
    std::optional<std::string> save_dir;
    std::optional<std::string> queue_id;
    // Optional, unlike silent, so that "not given" stays apart from an explicit false.
    std::optional<bool> start_paused;

    bool operator==(const CaptureSubmitTorrentFileParams&) const = default;
    QUORVALE_JSON_CODEC(CaptureSubmitTorrentFileParams);

    static constexpr auto json_record() {
        using R = CaptureSubmitTorrentFileParams;
        // Only the path is required; ["a.torrent"] reads with silent false and the three optionals
        // empty.
        return record("CaptureSubmitTorrentFileParams",
                      field("path", &R::path),
                      field("silent", &R::silent, or_default),
                      field("saveDir", &R::save_dir, or_default),
                      field("queueId", &R::queue_id, or_default),
                      field("startPaused", &R::start_paused, or_default));
    }
};

// "agent.capture.resolve": the answer to the pending capture `transaction_id`, with the
// task-creation request to use for it when the client gives one.
struct CaptureResolveParams {
    std::string transaction_id;
    bool accepted = false;
    // The table does not link this to accepted: an acceptance may come without a request, and a
    // refusal may carry one.
    std::optional<CreateTaskRequest> request;

    // A static constant outside the table, so it is neither read nor written as JSON and takes no
    // part in the comparison.
    static constexpr std::string_view kRejectedParamsLog = "rejected capture resolve params";
    bool operator==(const CaptureResolveParams&) const = default;
    QUORVALE_JSON_CODEC(CaptureResolveParams);

    static constexpr auto json_record() {
        using R = CaptureResolveParams;
        // "accepted" is required so that a forgotten member is reported as an error and not taken
        // for a refusal.
        return record("CaptureResolveParams",
                      field("transactionId", &R::transaction_id),
                      field("accepted", &R::accepted),
                      field("request", &R::request, or_default));
    }
};

// "agent.capture.preview"
struct CapturePreviewParams {
    std::string transaction_id;
    // Not optional, unlike the request of CaptureResolveParams: without one the preview params do
    // not read.
    CreateTaskRequest request;

    static constexpr std::string_view kRejectedParamsLog = "rejected capture preview params";
    bool operator==(const CapturePreviewParams&) const = default;
    QUORVALE_JSON_CODEC(CapturePreviewParams);

    static constexpr auto json_record() {
        using R = CapturePreviewParams;
        return record("CapturePreviewParams", field("transactionId", &R::transaction_id),
                      field("request", &R::request));
    }
};

// "agent.capture.createGroup": `context` is the task-creation request the group's items share.
struct CaptureCreateGroupParams {
    std::string transaction_id;
    // This request has cookies, headers and a save directory of its own, separate from whatever
    // context holds; the record does not merge the two.
    CreateGroupRequest request;
    CreateTaskRequest context;

    static constexpr std::string_view kRejectedParamsLog = "rejected capture group params";
    bool operator==(const CaptureCreateGroupParams&) const = default;
    QUORVALE_JSON_CODEC(CaptureCreateGroupParams);

    static constexpr auto json_record() {
        using R = CaptureCreateGroupParams;
        // All three must be present, but "request" may be as little as {}, since the members of
        // CreateGroupRequest all have defaults.
        return record("CaptureCreateGroupParams",
                      field("transactionId", &R::transaction_id),
                      field("request", &R::request),
                      field("context", &R::context));
    }
};

}  // namespace quorvale::protocol
