// platform_error.hpp: the error of the platform layer (opening files, system integration).
// The display texts are fixed: the one-shot commands map the kinds to exit statuses.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"

namespace quorvale::agent::platform {

// Order matters to readers of the exit-status table: action failed, unsupported, failed,
// path not found, unknown URL scheme.
enum class PlatformErrc {
    action_failed,       // carries the I/O error of the tool that could not be started
    unsupported,         // the facility does not exist in this build or on this machine
    failed,              // the facility exists but refused or broke
    path_not_found,      // carries the path
    unknown_url_scheme,  // carries the scheme
};

constexpr std::string_view error_text(PlatformErrc kind) {
    switch (kind) {
        case PlatformErrc::action_failed: return "platform action failed: {}";
        case PlatformErrc::unsupported: return "platform integration unsupported: {}";
        case PlatformErrc::failed: return "platform integration failed: {}";
        case PlatformErrc::path_not_found: return "path not found: {}";
        case PlatformErrc::unknown_url_scheme: return "unknown URL scheme: {}";
    }
    return "platform error: {}";
}

// The exit status of a one-shot command that ended with this error: 3 for a missing target,
// 4 where the machine cannot do it at all, 1 for every other failure.
constexpr int exit_status(PlatformErrc kind) {
    switch (kind) {
        case PlatformErrc::path_not_found: return 3;
        case PlatformErrc::unsupported: return 4;
        case PlatformErrc::action_failed:
        case PlatformErrc::failed:
        case PlatformErrc::unknown_url_scheme: return 1;
    }
    return 1;
}

using PlatformError = CodedError<PlatformErrc>;

// "path not found" naming the path; bytes that are not UTF-8 show as U+FFFD.
inline PlatformError path_not_found(const std::filesystem::path& path) {
    return PlatformError(PlatformErrc::path_not_found, {text::to_valid_utf8(path.native())});
}

}  // namespace quorvale::agent::platform
