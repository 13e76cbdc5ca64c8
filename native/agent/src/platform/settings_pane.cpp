// settings_pane.cpp: System Settings panes through the system's `open`.
// The tool is named by absolute path, so nothing on PATH can stand in for it.
#include "platform/settings_pane.hpp"

#include <fmt/format.h>

namespace quorvale::agent::platform {

std::string_view settings_pane_location(SettingsPane pane) {
    switch (pane) {
        case SettingsPane::Notifications: return "x-apple.systempreferences:com.apple.preference.notifications";
        case SettingsPane::FilesAndFolders:
            return "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";
    }
    return "";
}

Result<void, PlatformError> open_settings_pane(SettingsPane pane, ProcessRunner& runner, const std::filesystem::path& opener) {
    const std::string_view location = settings_pane_location(pane);
    // No limits are passed, so this blocks for as long as the opener runs. The command goes
    // through check_command first, so a relative opener is refused before anything starts.
    auto ran = runner.run(ProcessCommand{.program = opener,
                                         .args = {std::string(location)},
                                         .standard_input = Stdio::null(),
                                         .standard_output = Stdio::null(),
                                         .standard_error = Stdio::null()});
    // No exit status was obtained. The bare OS message is preferred, such as "No such file or
    // directory"; a refusal without an OS cause falls back to the runner's own text.
    if (!ran.ok()) {
        const auto cause = os_error(ran.error());
        return Err(PlatformError(PlatformErrc::action_failed, {cause ? cause->message() : ran.error().display()}));
    }
    // Death by a signal counts as failure too, since success() needs a normal exit with code 0.
    if (!ran.value().status.success()) {
        return Err(PlatformError(PlatformErrc::failed, {fmt::format("open {}: {}", location, ran.value().status.describe())}));
    }
    return {};
}

}  // namespace quorvale::agent::platform
