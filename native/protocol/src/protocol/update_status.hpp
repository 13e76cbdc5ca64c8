// update_status.hpp: the self-update state as every client of the agent sees it.
// Only `phase` refuses unknown names; the other enumerations read names they do not know as `unknown`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

enum class UpdatePhase { idle, checking, up_to_date, available, downloading, ready, installing, failed };

enum class InstallKind {
    windows_setup,
    windows_portable,
    macos_app,
    linux_app_image,
    linux_deb,
    linux_arch,
    linux_portable,
    server_binary,
    docker,
    synology,
    qnap,
    openwrt,
    fnos,
    android_apk,
    unknown,
};

enum class ManualUpdateReason {
    managed_package,
    not_writable,
    no_asset,
    elevation_unavailable,
    read_only_location,
    unofficial_build,
    unsupported,
    unknown,
};

enum class UpdateFailureKind { network, verify, storage, install, elevation_cancelled, install_incomplete, unknown };

constexpr auto json_enum(UpdatePhase) {
    return enumeration<UpdatePhase>("UpdatePhase", {"idle", "checking", "upToDate", "available", "downloading", "ready",
                                                    "installing", "failed"});
}
constexpr auto json_enum(InstallKind) {
    return enumeration_with_fallback<InstallKind>(
        "InstallKind",
        {"windowsSetup", "windowsPortable", "macosApp", "linuxAppImage", "linuxDeb", "linuxArch", "linuxPortable",
         "serverBinary", "docker", "synology", "qnap", "openwrt", "fnos", "androidApk", "unknown"},
        InstallKind::unknown);
}
constexpr auto json_enum(ManualUpdateReason) {
    return enumeration_with_fallback<ManualUpdateReason>(
        "ManualUpdateReason",
        {"managedPackage", "notWritable", "noAsset", "elevationUnavailable", "readOnlyLocation", "unofficialBuild",
         "unsupported", "unknown"},
        ManualUpdateReason::unknown);
}
constexpr auto json_enum(UpdateFailureKind) {
    return enumeration_with_fallback<UpdateFailureKind>(
        "UpdateFailureKind",
        {"network", "verify", "storage", "install", "elevationCancelled", "installIncomplete", "unknown"},
        UpdateFailureKind::unknown);
}

std::string_view wire_name(UpdatePhase phase);
std::string_view wire_name(InstallKind kind);
std::string_view wire_name(ManualUpdateReason reason);
std::string_view wire_name(UpdateFailureKind kind);

// One entry of the release notes; `published_at` is the update site's text, never parsed.
struct ReleaseNoteDto {
    std::string version;
    std::string published_at;
    std::string body;

    bool operator==(const ReleaseNoteDto&) const = default;
    QUORVALE_JSON_CODEC(ReleaseNoteDto);

    static constexpr auto json_record() {
        using R = ReleaseNoteDto;
        return record("ReleaseNoteDto",
                      field("version", &R::version),
                      field("publishedAt", &R::published_at, or_default),
                      field("body", &R::body, or_default));
    }
};

// Written with all 17 members, the two optional ones as null. `failure` holds a value only while
// `phase` is `failed`.
struct UpdateStatusDto {
    UpdatePhase phase = UpdatePhase::idle;
    std::string current_version;
    std::string channel;  // of the last check started; empty before the first
    std::string latest_version;
    bool has_update = false;
    InstallKind install_kind = InstallKind::unknown;
    std::optional<ManualUpdateReason> manual_reason;  // set: the user must update by hand
    std::string asset_name;
    std::uint64_t asset_size = 0;
    std::uint64_t downloaded_bytes = 0;
    bool install_pending = false;  // install as soon as the download completes
    std::string download_url;
    std::string release_page_url;
    std::vector<ReleaseNoteDto> notes;
    std::optional<UpdateFailureKind> failure;
    std::string error_detail;
    std::uint64_t checked_at_ms = 0;

    bool operator==(const UpdateStatusDto&) const = default;
    QUORVALE_JSON_CODEC(UpdateStatusDto);

    static constexpr auto json_record() {
        using R = UpdateStatusDto;
        constexpr Rule kNullable = or_default | null_if_absent;
        return record("UpdateStatusDto",
                      field("phase", &R::phase),
                      field("currentVersion", &R::current_version),
                      field("channel", &R::channel, or_default),
                      field("latestVersion", &R::latest_version, or_default),
                      field("hasUpdate", &R::has_update, or_default),
                      field("installKind", &R::install_kind, or_default),
                      field("manualReason", &R::manual_reason, kNullable),
                      field("assetName", &R::asset_name, or_default),
                      field("assetSize", &R::asset_size, or_default),
                      field("downloadedBytes", &R::downloaded_bytes, or_default),
                      field("installPending", &R::install_pending, or_default),
                      field("downloadUrl", &R::download_url, or_default),
                      field("releasePageUrl", &R::release_page_url, or_default),
                      field("notes", &R::notes, or_default),
                      field("failure", &R::failure, kNullable),
                      field("errorDetail", &R::error_detail, or_default),
                      field("checkedAtMs", &R::checked_at_ms, or_default));
    }
};

// The params of agent.update.check. Without a channel the update service takes the one of the
// settings. Absent or null params count as an empty object.
struct UpdateCheckParams {
    std::optional<std::string> channel;

    bool operator==(const UpdateCheckParams&) const = default;
    QUORVALE_JSON_CODEC(UpdateCheckParams);

    static constexpr auto json_record() {
        return record("UpdateCheckParams", field("channel", &UpdateCheckParams::channel, or_default));
    }
};

}  // namespace quorvale::protocol
