// registry.cpp: the launcher script, the host manifests and the relay on disk.
#include "nmh/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/log.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "permission/fs_util.hpp"
#include "permission/permission.hpp"
#include "platform/executable.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::nmh {

namespace {

namespace fs = std::filesystem;

// Turns a RegistryPlace, which says where this user's folders are and which program runs, into
// files that let a browser start the relay. relay_path finds the binary beside the agent,
// register_relay writes a shell script that execs it, and then it writes a manifest for each table
// browser whose folder exists. The manifests name the script and not the relay, so a moved relay
// changes only the script. All path building goes through the one browser table, and both kinds of
// file go through write_file_atomic. A refused write doesn't end a registration: its folder is
// collected and returned to the caller.
constexpr log::Logger kRegistryLog("quorvale_agent::nmh::registry");
constexpr log::Logger kWriterLog("quorvale_agent::nmh::registry::unix");

// Where each browser's Linux build reads the manifests of this user: a browser folder under the
// configuration home (Chromium family) or the home itself (Firefox), and the host folder inside it.
// Edge Canary, Arc and Neo have no Linux build, so no row. In the order of writing.
enum class Root { config, home };
struct BrowserRow {
    ManifestFamily family;
    Root root;
    std::string_view folder;       // the browser's own folder: it exists when the browser is installed
    std::string_view host_folder;  // inside `folder`
    std::string_view label;
};
// The count must match the rows. A row too few would be zero-filled into a chromium entry with an
// empty folder, which names the configuration home itself and so counts as an installed browser.
constexpr std::array<BrowserRow, 12> kBrowsers = {{
    {ManifestFamily::chromium, Root::config, "google-chrome", "NativeMessagingHosts", "Chrome"},
    {ManifestFamily::chromium, Root::config, "google-chrome-beta", "NativeMessagingHosts", "Chrome Beta"},
    {ManifestFamily::chromium, Root::config, "google-chrome-unstable", "NativeMessagingHosts", "Chrome Dev"},
    {ManifestFamily::chromium, Root::config, "google-chrome-canary", "NativeMessagingHosts", "Chrome Canary"},
    {ManifestFamily::chromium, Root::config, "chromium", "NativeMessagingHosts", "Chromium"},
    {ManifestFamily::chromium, Root::config, "microsoft-edge", "NativeMessagingHosts", "Edge"},
    {ManifestFamily::chromium, Root::config, "microsoft-edge-beta", "NativeMessagingHosts", "Edge Beta"},
    {ManifestFamily::chromium, Root::config, "microsoft-edge-dev", "NativeMessagingHosts", "Edge Dev"},
    {ManifestFamily::chromium, Root::config, "BraveSoftware/Brave-Browser", "NativeMessagingHosts", "Brave"},
    {ManifestFamily::chromium, Root::config, "vivaldi", "NativeMessagingHosts", "Vivaldi"},
    {ManifestFamily::chromium, Root::config, "thorium", "NativeMessagingHosts", "Thorium"},
    {ManifestFamily::firefox, Root::home, ".mozilla", "native-messaging-hosts", "Firefox"},
}};

// The agent's own files stay in its application folder in the data home.
std::optional<fs::path> application_dir(const RegistryPlace& place) {
    // An explicit folder wins. The fallback reads the process's own environment, so a place built
    // by hand that must not depend on it has to set application_dir.
    if (place.application_dir) return place.application_dir;
    if (!place.home) return std::nullopt;
    return places::application_folder(*place.home, process_environment(), "quorvale");
}

std::optional<fs::path> root_dir(const RegistryPlace& place, Root root) {
    // Without a home there is no root for either family, even when config_home is set; the host
    // folder lists then come out empty.
    if (!place.home) return std::nullopt;
    if (root == Root::home) return *place.home;
    return place.config_home ? *place.config_home : *place.home / ".config";
}

std::optional<fs::path> browser_dir(const RegistryPlace& place, const BrowserRow& row) {
    auto root = root_dir(place, row.root);
    if (!root) return std::nullopt;
    return *root / std::string(row.folder);
}

// An error while looking counts as "not there", so a browser folder that can't be examined is
// skipped as not installed.
bool folder_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// These three causes make register_relay report a folder as denied; other errors count as plain
// failures.
bool permission_error(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::read_only_file_system;
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// A JSON string: quotation mark, backslash and control characters escaped; the slash is not.
void json_string(std::string& out, std::string_view text) { protocol::json_writer::string(out, text); }

// Two registrations in one process would share their temporary files.
std::mutex& registration_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// An empty HOME counts as unset and leads to the account's home, and a relative XDG_CONFIG_HOME is
// ignored, which leaves the ".config" default of root_dir in force. The two callbacks are run only
// when relay_path or restore_relay_exec_permission needs them.
RegistryPlace registry_place(const Environment& env) {
    RegistryPlace place;
    if (auto home = env.get("HOME"); home && !home->empty()) {
        place.home = fs::path(*home);
    } else if (auto account = env.passwd_home(); account && !account->empty()) {
        place.home = fs::path(*account);
    }
    // As the browsers read it: an absolute XDG_CONFIG_HOME, else ~/.config.
    if (auto config = env.get("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
        place.config_home = fs::path(*config);
    }
    if (place.home) place.application_dir = places::application_folder(*place.home, env, "quorvale");
    place.executable = [] { return platform::current_executable(); };
    place.file_owner = [] { return permission::new_file_owner(); };
    return place;
}

std::optional<fs::path> launcher_script_path(const RegistryPlace& place) {
    auto folder = application_dir(place);
    if (!folder) return std::nullopt;
    return *folder / std::string(kLauncherFileName);
}

// Lists the folders whether or not the browser is installed; register_relay filters them with
// chromium_installed.
std::vector<fs::path> chromium_host_dirs(const RegistryPlace& place) {
    std::vector<fs::path> dirs;
    for (const auto& row : kBrowsers) {
        if (row.family != ManifestFamily::chromium) continue;
        if (auto folder = browser_dir(place, row)) dirs.push_back(*folder / std::string(row.host_folder));
    }
    return dirs;
}

std::vector<std::pair<fs::path, bool>> firefox_host_dirs(const RegistryPlace& place) {
    std::vector<std::pair<fs::path, bool>> dirs;
    for (const auto& row : kBrowsers) {
        if (row.family != ManifestFamily::firefox) continue;
        if (auto folder = browser_dir(place, row)) {
            // The installed flag is taken from the browser's folder and not from the host folder
            // inside it, which may not exist until register_relay creates it.
            dirs.emplace_back(*folder / std::string(row.host_folder), folder_exists(*folder));
        }
    }
    return dirs;
}

bool chromium_installed(const fs::path& host_dir) { return folder_exists(host_dir.parent_path()); }

// Compares whole components from the end, so the root in front doesn't matter. For
// ".../BraveSoftware/Brave-Browser/NativeMessagingHosts" the last two components of the parent
// match the Brave row, while "google-chrome-beta" can't match the "google-chrome" row as it could
// in a text comparison.
std::string browser_label(const fs::path& host_dir) {
    const fs::path folder = host_dir.parent_path();
    for (const auto& row : kBrowsers) {
        if (host_dir.filename() != row.host_folder) continue;
        // The row's folder, component by component, ends the host folder's parent.
        const fs::path wanted(row.folder);
        auto have = folder.end();
        auto want = wanted.end();
        bool same = true;
        while (want != wanted.begin()) {
            // Running out of components in the given folder before the row's are used up is a
            // mismatch; it also keeps the iterator from stepping before the beginning.
            if (have == folder.begin() || *--have != *--want) {
                same = false;
                break;
            }
        }
        if (same) return std::string(row.label);
    }
    return "Unknown browser";
}

std::string launcher_script_text(const fs::path& relay) {
    std::string quoted;
    for (const char c : path_text(relay)) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens a new string: /opt/it's/quorvale_nmh becomes
        // '/opt/it'\''s/quorvale_nmh'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    // With exec the relay takes over the shell's process and with it the standard streams the
    // browser opened, and "$@" hands on the browser's arguments without splitting them at spaces.
    return "#!/bin/sh\nexec '" + quoted + "' \"$@\"\n";
}

std::string manifest_bytes(ManifestFamily family, const std::string& launcher_path) {
    std::string out = "{\n";
    // Writes the indent, the name and the colon; the caller adds the value and the comma, so the
    // last member must be written without one.
    auto member = [&](std::string_view name) {
        out += "  ";
        json_string(out, name);
        out += ": ";
    };
    member("name");
    json_string(out, kHostName);
    out += ",\n";
    member("description");
    json_string(out, "Quorvale Native Messaging Host");
    out += ",\n";
    member("path");
    json_string(out, launcher_path);
    out += ",\n";
    member("type");
    json_string(out, "stdio");
    out += ",\n";
    // Both branches leave the array open after its last element; the shared ending closes the
    // array and the object. The two families differ in this member alone.
    if (family == ManifestFamily::chromium) {
        member("allowed_origins");
        out += "[\n    ";
        json_string(out, kPrimaryOrigin);
        out += ",\n    ";
        json_string(out, kEdgeOrigin);
    } else {
        member("allowed_extensions");
        out += "[\n    ";
        json_string(out, kFirefoxExtensionId);
    }
    out += "\n  ]\n}";
    return out;
}

// Climbs to a folder that does exist, since that is where access was refused. If ~/.config/vivaldi
// exists but NativeMessagingHosts inside it doesn't, ~/.config/vivaldi is listed.
void note_denied_dir(std::vector<fs::path>& denied, const fs::path& dir) {
    fs::path nearest = dir;
    std::error_code ignored;
    while (!fs::exists(nearest, ignored)) {
        // Stops at the root, which is its own parent, and at the first component of a relative
        // path, which has none.
        if (!nearest.has_parent_path() || nearest.parent_path() == nearest) {
            nearest = dir;
            break;
        }
        nearest = nearest.parent_path();
    }
    for (const auto& listed : denied) {
        if (listed == nearest) return;
    }
    denied.push_back(std::move(nearest));
}

// Writes a temporary file in the target's own folder and renames it over the target, because a
// rename is atomic only within one file system. The folder must exist already. Each failure after
// the open removes the temporary file and leaves the old target as it was.
Result<void, Error> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    const fs::path name = path.filename();
    if (!path.has_parent_path() || name.empty() || name == "." || name == "..") {
        return Err(Error::message("not a file path: " + path_text(path)));
    }
    // In process 4242 the manifest's temporary name is ".com.quorvale.nmh.json.4242.tmp". The
    // process id keeps two agents apart, but not two threads of one agent, hence the registration
    // mutex.
    const fs::path temp = path.parent_path() / ("." + path_text(name) + "." + std::to_string(::getpid()) + ".tmp");
    // Clears a leftover of an earlier process that had the same id.
    permission::fs_util::remove_temp_file(temp);
    // Only the owner can open the file while it is incomplete; the wanted mode is set after the
    // last byte.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Err(Error::system(std::error_code(errno, std::system_category())));
    // The code comes in by value, so closing and removing can't overwrite the errno that is
    // reported.
    auto fail = [&](int code) -> Result<void, Error> {
        if (fd >= 0) ::close(fd);
        permission::fs_util::remove_temp_file(temp);
        return Err(Error::system(std::error_code(code, std::system_category())));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        // A signal before any byte was written is no failure, and a short write only moves `rest`
        // forward, so the loop ends when everything is written.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(errno);
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Set exactly: the creation mask does not apply.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    // Doesn't go through `fail`, which would close the descriptor a second time; by then another
    // thread may have been given the same number.
    if (::close(fd) != 0) {
        const int code = errno;
        permission::fs_util::remove_temp_file(temp);
        return Err(Error::system(std::error_code(code, std::system_category())));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        permission::fs_util::remove_temp_file(temp);
        return Err(Error::system(std::error_code(code, std::system_category())));
    }
    return {};
}

// Only looks for a regular file; whether it can be executed is the business of
// restore_relay_exec_permission.
Result<fs::path, Error> relay_path(const RegistryPlace& place) {
    if (!place.executable) return Err(Error::system(std::make_error_code(std::errc::no_such_file_or_directory)));
    auto executable = place.executable();
    if (!executable.ok()) return Err(Error::system(executable.error()));
    std::error_code resolve_error;
    // Resolves links first: an agent started through a link in another folder must look beside the
    // real program. If that fails, the path is used as reported.
    fs::path program = fs::canonical(executable.value(), resolve_error);
    if (resolve_error) program = executable.value();
    const fs::path relay = program.parent_path() / std::string(kRelayFileName);
    std::error_code ignored;
    if (fs::is_regular_file(relay, ignored)) return relay;
    return Err(Error::message(std::string(kRelayFileName) + " not found next to " + path_text(program) +
                              ". Build the relay target with the agent so both land in one folder."));
}

// An error comes back only when no launcher path can be worked out or the script fails for a
// reason other than permission, and in both cases no manifest has been written. A successful
// result is no proof that every manifest exists: the list holds the refused folders, while other
// manifest failures appear only in the log.
Result<std::vector<fs::path>, Error> register_relay(const RegistryPlace& place, const fs::path& relay) {
    std::lock_guard serialised(registration_mutex());
    const auto launcher = launcher_script_path(place);
    if (!launcher) return Err(Error::message("cannot determine home directory for wrapper script"));
    std::vector<fs::path> denied;

    std::error_code made;
    // An existing folder is no error, so repeated registrations pass here and simply replace the
    // files.
    fs::create_directories(launcher->parent_path(), made);
    Result<void, Error> written = made ? Result<void, Error>(Err(Error::system(made)))
                                       : write_file_atomic(*launcher, launcher_script_text(relay), 0755);
    if (!written.ok()) {
        const auto* system = written.error().get_if<SystemError>();
        // A refused script doesn't stop the manifests, as they need only its path, and a script
        // from an earlier registration may still be there.
        if (system == nullptr || !permission_error(system->code())) return Err(std::move(written).error());
        kWriterLog.warn("NMH launcher script write denied",
                        {{"wrapper", path_text(*launcher)}, {"error", written.error().display()}});
        note_denied_dir(denied, launcher->parent_path());
    }

    const std::string launcher_text = path_text(*launcher);
    const std::string chromium = manifest_bytes(ManifestFamily::chromium, launcher_text);
    const std::string firefox = manifest_bytes(ManifestFamily::firefox, launcher_text);
    // The rows point at the two strings above, so those must outlive the loop that writes them.
    std::vector<std::pair<fs::path, const std::string*>> rows;
    for (auto& dir : chromium_host_dirs(place)) {
        if (chromium_installed(dir)) rows.emplace_back(std::move(dir), &chromium);
    }
    for (auto& [dir, installed] : firefox_host_dirs(place)) {
        if (installed) rows.emplace_back(std::move(dir), &firefox);
    }
    // Each browser stands alone: one that fails is logged and the next one is still tried.
    for (const auto& [dir, bytes] : rows) {
        const fs::path manifest = dir / std::string(kManifestFileName);
        std::error_code created;
        fs::create_directories(dir, created);
        Result<void, Error> outcome =
            created ? Result<void, Error>(Err(Error::system(created))) : write_file_atomic(manifest, *bytes, 0644);
        if (outcome.ok()) {
            kWriterLog.info("NMH manifest written", {{"path", path_text(manifest)}});
            continue;
        }
        const auto* system = outcome.error().get_if<SystemError>();
        if (system != nullptr && permission_error(system->code())) {
            kWriterLog.warn("NMH manifest write denied", {{"dir", path_text(dir)}, {"error", outcome.error().display()}});
            note_denied_dir(denied, dir);
        } else {
            kWriterLog.warn("NMH manifest write failed", {{"dir", path_text(dir)}, {"error", outcome.error().display()}});
        }
    }
    kWriterLog.info("NMH registered", {{"relay", path_text(relay)},
                                       {"wrapper", launcher_text},
                                       {"denied", std::to_string(denied.size())}});
    return denied;
}

// False means that nothing was changed: all three execute bits are set already, no owner lookup is
// configured, or the relay belongs to another user. The bits are tested first, so the usual case
// never asks for the owner.
Result<bool, Error> restore_relay_exec_permission(const RegistryPlace& place) {
    auto relay = relay_path(place);
    if (!relay.ok()) return Err(std::move(relay).error());
    struct stat info {};
    if (::stat(relay.value().c_str(), &info) != 0) return Err(Error::system(std::error_code(errno, std::system_category())));
    if ((info.st_mode & 0111) == 0111) return false;
    if (!place.file_owner) return false;
    auto owner = place.file_owner();
    if (!owner.ok()) return Err(Error::system(owner.error()));
    // Changing a mode takes ownership or privilege, so another user's relay is left alone and not
    // reported as an error.
    if (info.st_uid != owner.value()) return false;
    // The mask drops the file type bits from st_mode, and the rest is only added to: 0644 becomes
    // 0755 and 0600 becomes 0711.
    if (::chmod(relay.value().c_str(), (info.st_mode & 07777) | 0511) != 0) {
        return Err(Error::system(std::error_code(errno, std::system_category())));
    }
    kRegistryLog.info("restored execute permission of the NMH relay", {{"relay", path_text(relay.value())}});
    return true;
}

}  // namespace quorvale::agent::nmh
