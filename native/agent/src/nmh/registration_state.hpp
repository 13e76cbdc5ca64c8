// registration_state.hpp: what the current browser registration looks like, without changing anything:
// which relay the launcher script execs and whether it can, each browser's manifest, and the files
// of another user. Synchronous file-system work: callers use the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nmh/registry.hpp"

namespace quorvale::agent::nmh {

enum class LauncherState { Missing, Current, OtherInstall, Broken };

struct BrowserRegistration {
    std::string browser;
    std::string manifest;
    std::string problem;  // empty when the manifest is in order
    bool installed = false;
    bool ok = false;
};

struct NmhInspection {
    std::string relay;
    std::string relay_error;
    std::string chromium_manifest;
    std::string firefox_manifest;
    std::string launcher_script;
    std::string launcher_target;
    LauncherState launcher_state = LauncherState::Missing;
    std::vector<BrowserRegistration> browsers;
    std::vector<std::string> foreign_owned;
};

NmhInspection inspect_registrations(const RegistryPlace& place);

BrowserRegistration inspect_browser(const std::filesystem::path& host_dir, bool installed,
                                    const std::string& expected_launcher, bool demand_edge_origin);

// Equal component by component, or both resolvable to the same path.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The one shell word at the start of `text`: single-quoted stretches and backslash escapes; none
// for an unclosed quote, a trailing backslash or an empty word.
std::optional<std::string> read_shell_word(std::string_view text);

}  // namespace quorvale::agent::nmh
