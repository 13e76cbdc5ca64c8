// macos.hpp: installing an app bundle over the running one. The package is unpacked with the
// system's own tools (tar, or hdiutil and ditto for a disk image) next to the running bundle;
// the new app must pass codesign and carry the running app's team before the two bundles are
// swapped, and a failed swap puts the old bundle back. The tools run as children with a time
// limit each, found through the platform's tool table.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "update/install/install_error.hpp"
#include "update/install/replace.hpp"

namespace quorvale::agent::update::install {

inline constexpr std::string_view kBundleName = "Quorvale.app";

// Runs the tool with standard input on the null device and both outputs captured; a run past
// `limit` is killed. A non-zero exit is no error here.
boost::asio::awaitable<Result<platform::ProcessOutput, InstallError>> run_tool(std::filesystem::path program,
                                                                               std::vector<std::string> args,
                                                                               std::chrono::seconds limit);
// A zero exit, or "{program} failed ({status}): {summary of standard error}".
[[nodiscard]] Result<void, InstallError> ensure_success(const std::filesystem::path& program,
                                                        const platform::ProcessOutput& output);
// The text trimmed, of which the last 600 characters are kept.
std::string summarize_output(std::string_view bytes);
// <folder>/Quorvale.app, or one folder down; none beyond that.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& folder);

}  // namespace quorvale::agent::update::install

namespace quorvale::agent::update::install::macos {

// The outermost "*.app" folder above `executable`.
[[nodiscard]] Result<std::filesystem::path, InstallError> locate_running_app(const std::filesystem::path& executable);
// The bundle's TeamIdentifier as codesign reports it; none when it has none.
boost::asio::awaitable<Result<std::optional<std::string>, InstallError>> read_team_identifier(std::filesystem::path bundle);

struct PackageInstall {
    std::filesystem::path package;
    std::filesystem::path package_staging;
    std::filesystem::path app_staging;
    std::filesystem::path app;
    std::string app_name;
    std::string expected_team;
    int pid = 0;  // names the backup of the running bundle
};
boost::asio::awaitable<Result<void, InstallError>> install_package(PackageInstall install);

// The journal of a bundle swap, in the folder that holds the app. The new bundle takes the app's
// name in one exchange (an app stays under the name whatever stops the swap), the previous one then
// gets its backup name; the journal stays, "swapped", until the new app confirms its start.
inline constexpr std::string_view kAppJournalName = ".quorvale-app-swap";

// Puts `new_app` in the place of `app`, the previous bundle going to `backup`, as above; a step
// that fails puts the previous bundle back. Blocking.
[[nodiscard]] Result<void, InstallError> swap_app(const std::filesystem::path& new_app, const std::filesystem::path& app,
                                                  const std::filesystem::path& backup);
// The app of the swap journalled in `folder`, while the journal is there.
std::optional<std::filesystem::path> journalled_app(const std::filesystem::path& folder);
// Finishes or undoes the swap journalled in `folder`: confirmed when `running` (this process's
// file) lies inside the journal's app and the swap was complete; undone otherwise. Blocking.
replace::SwapOutcome recover_app_swap(const std::filesystem::path& folder, const std::filesystem::path& running);
// Puts the previous bundle back, whatever the journal's state: the new one goes to a hidden
// leftover name beside it. Blocking.
replace::SwapOutcome undo_app_swap(const std::filesystem::path& folder);

}  // namespace quorvale::agent::update::install::macos
