// registry.hpp: making the relay startable by the browsers: the launcher script that execs it, the
// host manifest in the host folder of every installed browser, finding the relay next to the agent
// and giving it back its execute bits. Synchronous file-system work: callers use the blocking pool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::nmh {

inline constexpr std::string_view kHostName = "com.quorvale.nmh";
inline constexpr std::string_view kManifestFileName = "com.quorvale.nmh.json";
inline constexpr std::string_view kLauncherFileName = "quorvale_nmh.sh";
inline constexpr std::string_view kRelayFileName = "quorvale_nmh";
// The published extensions: the primary origin is the one a browser passes to the relay; the
// second is the Edge store's copy of the same extension.
inline constexpr std::string_view kPrimaryOrigin = "chrome-extension://hcbmofpknjgldaiepkbofgnmcjdlhkpa/";
inline constexpr std::string_view kEdgeOrigin = "chrome-extension://ojgcmiafpdlbkmhenkcdjfbnaphogeli/";
inline constexpr std::string_view kFirefoxExtensionId = "browsers@quorvale.app";

// Where this user's registration lives and which program is running: from the agent's
// environment in the program, from a test's folders in tests.
struct RegistryPlace {
    std::optional<std::filesystem::path> home;
    // Where the Chromium family keeps its per-user folders; ~/.config when not set.
    std::optional<std::filesystem::path> config_home;
    // The agent's own folder ("quorvale" in the data home); from `home` when not set.
    std::optional<std::filesystem::path> application_dir;
    std::function<Result<std::filesystem::path, std::error_code>()> executable;
    // The user id that owns the files this process creates.
    std::function<Result<uid_t, std::error_code>()> file_owner;
};

// HOME, else the account's home directory; XDG_CONFIG_HOME when absolute; the running program;
// the effective user.
RegistryPlace registry_place(const Environment& env);

std::optional<std::filesystem::path> launcher_script_path(const RegistryPlace& place);
// The host folders of the Chromium family where their Linux builds read them, in the fixed order
// of the table.
std::vector<std::filesystem::path> chromium_host_dirs(const RegistryPlace& place);
// The Firefox host folder and whether Firefox is installed (its folder ~/.mozilla exists).
std::vector<std::pair<std::filesystem::path, bool>> firefox_host_dirs(const RegistryPlace& place);
// Whether the browser folder of a Chromium host folder (its parent) is a directory.
bool chromium_installed(const std::filesystem::path& host_dir);
// The browser name of a host folder of the table; "Unknown browser" for any other folder.
std::string browser_label(const std::filesystem::path& host_dir);

// The launcher script's text for `relay`.
std::string launcher_script_text(const std::filesystem::path& relay);

enum class ManifestFamily { chromium, firefox };
// The manifest's bytes: 2-space indented JSON without a final line feed.
std::string manifest_bytes(ManifestFamily family, const std::string& launcher_path);

// Adds the nearest existing path upward from `dir` (itself included; `dir` when none exists)
// unless an equal path is listed already.
void note_denied_dir(std::vector<std::filesystem::path>& denied, const std::filesystem::path& dir);

// Readers see the old or the new content, never a part.
Result<void, Error> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The relay next to the agent's own (resolved) executable.
Result<std::filesystem::path, Error> relay_path(const RegistryPlace& place);

// Writes the launcher script for `relay` and the manifests of every installed browser. The folders
// where writing was refused come back; other failures of a browser folder are logged and skipped.
// Registrations of one process run one at a time: they share their temporary file names.
Result<std::vector<std::filesystem::path>, Error> register_relay(const RegistryPlace& place,
                                                                 const std::filesystem::path& relay);

// Adds the execute bits to this user's relay; true when its mode changed.
Result<bool, Error> restore_relay_exec_permission(const RegistryPlace& place);

}  // namespace quorvale::agent::nmh
