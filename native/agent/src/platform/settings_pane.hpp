// settings_pane.hpp: opening a System Settings pane for the doctor's repair actions.
// Blocking: waits for `open` to end; run it on the blocking pool.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform {

enum class SettingsPane { Notifications, FilesAndFolders };

// The location `open` is given for `pane`.
std::string_view settings_pane_location(SettingsPane pane);

// Runs /usr/bin/open (or `opener`) with the pane's location, all streams on the null device.
// A start failure is ActionFailed; an unsuccessful exit is Failed "open {location}: {exit}".
[[nodiscard]] Result<void, PlatformError> open_settings_pane(SettingsPane pane,
                                                             ProcessRunner& runner = system_process_runner(),
                                                             const std::filesystem::path& opener = "/usr/bin/open");

}  // namespace quorvale::agent::platform
