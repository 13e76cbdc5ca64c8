// diagnostics.hpp: the daemon's answers to the doctor's probes of its directories and managed tools,
// and the further directories the probe call asks it to look at.
// The result records are only read, ExtraDirDto only written; a missing text member reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

enum class DirectoryRole { default_save_dir, queue, rss, category, data_dir };

constexpr auto json_enum(DirectoryRole) {
    return enumeration<DirectoryRole>("DirectoryRole", {"defaultSaveDir", "queue", "rss", "category", "dataDir"});
}

// "other" is a kind the daemon sends, not a fallback for names outside the list.
enum class StorageProblem { permission_denied, read_only, no_space, missing, not_directory, timeout, other };

constexpr auto json_enum(StorageProblem) {
    return enumeration<StorageProblem>("StorageProblem", {"permissionDenied", "readOnly", "noSpace", "missing",
                                                          "notDirectory", "timeout", "other"});
}

std::string_view wire_name(DirectoryRole role);
std::string_view wire_name(StorageProblem problem);

// The outcome of probing one directory; `failure` is absent when the probe succeeded.
struct StorageProbeDto {
    DirectoryRole role = DirectoryRole::default_save_dir;
    std::string label;
    std::string path;
    bool exists = false;
    std::string probed_dir;
    std::string failed_step;
    std::optional<StorageProblem> failure;
    std::string error;
    std::optional<std::uint64_t> available_bytes;
    std::optional<std::int32_t> os_error;

    bool operator==(const StorageProbeDto&) const = default;
    QUORVALE_JSON_CODEC(StorageProbeDto);

    static constexpr auto json_record() {
        using R = StorageProbeDto;
        return record("StorageProbeDto",
                      field("role", &R::role),
                      field("label", &R::label, or_default),
                      field("path", &R::path),
                      field("exists", &R::exists),
                      field("probedDir", &R::probed_dir, or_default),
                      field("failedStep", &R::failed_step, or_default),
                      field("failure", &R::failure, or_default),
                      field("error", &R::error, or_default),
                      field("availableBytes", &R::available_bytes, or_default),
                      field("osError", &R::os_error, or_default));
    }
};

// The outcome of running one managed outside tool.
struct ComponentProbeDto {
    std::string name;
    std::string path;
    std::string output;
    std::string error;
    bool permission_denied = false;
    bool managed = false;

    bool operator==(const ComponentProbeDto&) const = default;
    QUORVALE_JSON_CODEC(ComponentProbeDto);

    static constexpr auto json_record() {
        using R = ComponentProbeDto;
        return record("ComponentProbeDto",
                      field("name", &R::name),
                      field("path", &R::path),
                      field("output", &R::output, or_default),
                      field("error", &R::error, or_default),
                      field("permissionDenied", &R::permission_denied, or_default),
                      field("managed", &R::managed, or_default));
    }
};

// The daemon's answer to "daemon.diagnostics.probe", entries in the daemon's order.
struct DiagnosticsProbeResult {
    std::vector<StorageProbeDto> storage;
    std::vector<ComponentProbeDto> components;

    bool operator==(const DiagnosticsProbeResult&) const = default;
    QUORVALE_JSON_CODEC(DiagnosticsProbeResult);

    static constexpr auto json_record() {
        using R = DiagnosticsProbeResult;
        return record("DiagnosticsProbeResult", field("storage", &R::storage), field("components", &R::components));
    }
};

// A further directory for the daemon to probe, sent with the probe call.
struct ExtraDirDto {
    DirectoryRole role = DirectoryRole::category;
    std::string label;
    std::string path;

    bool operator==(const ExtraDirDto&) const = default;
    QUORVALE_JSON_CODEC(ExtraDirDto);

    static constexpr auto json_record() {
        using R = ExtraDirDto;
        return record("ExtraDirDto", field("role", &R::role), field("label", &R::label), field("path", &R::path));
    }
};

}  // namespace quorvale::protocol
