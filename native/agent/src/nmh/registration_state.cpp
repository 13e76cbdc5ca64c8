// registration_state.cpp: reading the registration back.
#include "nmh/registration_state.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/text.hpp"

namespace quorvale::agent::nmh {

namespace {

namespace fs = std::filesystem;

// Reads back what is registered with the browsers: the launcher script, the manifests and who owns
// them. inspect_registrations finds this installation's relay, lets launcher_state take the
// registered relay out of the script, has inspect_browser compare each manifest with the script's
// path, and looks at owners last. Later stages need the earlier ones, so without a relay or a
// script path it returns early with what it has. A faulty script or manifest is recorded in the
// result and the inspection goes on.
std::string shown(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// The whole file, or the error's message; `missing` tells a file that is not there.
std::optional<std::string> read_text(const fs::path& path, bool& missing, std::string& error) {
    missing = false;
    std::error_code status_error;
    // symlink_status looks at the link itself, so a link whose target is gone is not `missing`; it
    // fails at the open below and is reported as unreadable.
    if (!fs::exists(fs::symlink_status(path, status_error))) {
        missing = true;
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = std::error_code(errno, std::system_category()).message();
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file sets the fail bit on `content`, not on `file`, and is therefore returned as
    // empty text rather than as an error.
    if (file.bad()) {
        error = "read failed";
        return std::nullopt;
    }
    return content.str();
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    // Text of nothing but white space ends here, as the length below could not be computed from
    // npos.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

LauncherState launcher_state(const fs::path& script, const std::string& relay, std::string& target) {
    bool missing = false;
    std::string error;
    auto text = read_text(script, missing, error);
    if (missing) return LauncherState::Missing;
    if (!text) return LauncherState::Broken;
    std::optional<std::string_view> exec_line;
    std::string_view rest = *text;
    // Takes the first line that starts with "exec " once trimmed. From the line exec
    // '/opt/app/relay' "$@" the word read below is /opt/app/relay.
    while (!exec_line) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        if (line.starts_with("exec ")) exec_line = line.substr(5);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (!exec_line) return LauncherState::Broken;
    auto word = read_shell_word(trim(*exec_line));
    if (!word) return LauncherState::Broken;
    // Set before the remaining checks, so a script found Broken further down still tells which
    // relay it names.
    target = *word;
    struct stat info {};
    // One execute bit is enough, be it the owner's, the group's or that of others.
    if (::stat(script.c_str(), &info) != 0 || (info.st_mode & 0111) == 0) return LauncherState::Broken;
    // This comparison must precede the regular-file test, which this installation's own relay
    // would pass too and so be taken for another install.
    if (same_path(*word, relay)) return LauncherState::Current;
    std::error_code ignored;
    if (fs::is_regular_file(*word, ignored)) return LauncherState::OtherInstall;
    return LauncherState::Broken;
}

// The manifest to show for a family: the first that exists, else the first installed, else the first.
std::string manifest_to_show(const std::vector<std::pair<fs::path, bool>>& rows) {
    // With this out of the way, rows.front() at the end has an element to return.
    if (rows.empty()) return {};
    std::error_code ignored;
    for (const auto& [dir, installed] : rows) {
        if (fs::is_regular_file(dir / std::string(kManifestFileName), ignored)) return shown(dir / std::string(kManifestFileName));
    }
    for (const auto& [dir, installed] : rows) {
        if (installed) return shown(dir / std::string(kManifestFileName));
    }
    return shown(rows.front().first / std::string(kManifestFileName));
}

}  // namespace

// Undoes single-quote quoting by joining quoted pieces and backslashed characters: 'it'\''s' gives
// it, then a quote, then s, so it's. An unclosed quote, a lone backslash at the end or an empty
// word gives nothing.
std::optional<std::string> read_shell_word(std::string_view text) {
    std::string word;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\'') {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
            any = true;
        } else if (text[i] == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            word.push_back(text[i + 1]);
            i += 2;
            any = true;
        } else {
            // An unquoted character ends the word. As the first character it leaves the word
            // empty, so a bare /opt/app/relay is not accepted.
            break;
        }
    }
    if (!any || word.empty()) return std::nullopt;
    return word;
}

bool same_path(const fs::path& a, const fs::path& b) {
    // Equal spellings match even when the file does not exist. Otherwise canonical resolves links
    // on both sides, and a path it cannot resolve counts as different.
    if (a == b) return true;
    std::error_code first_error;
    std::error_code second_error;
    const fs::path first = fs::canonical(a, first_error);
    const fs::path second = fs::canonical(b, second_error);
    return !first_error && !second_error && first == second;
}

BrowserRegistration inspect_browser(const fs::path& host_dir, bool installed, const std::string& expected_launcher,
                                    bool demand_edge_origin) {
    BrowserRegistration entry;
    const fs::path manifest = host_dir / std::string(kManifestFileName);
    entry.manifest = shown(manifest);
    entry.installed = installed;
    entry.browser = browser_label(host_dir);
    bool missing = false;
    std::string error;
    auto text = read_text(manifest, missing, error);
    if (missing) {
        entry.problem = "manifest file missing: " + entry.manifest;
    } else if (!text) {
        entry.problem = "manifest unreadable: " + entry.manifest + ": " + error;
    } else {
        boost::system::error_code parse_error;
        const auto document = boost::json::parse(*text, parse_error);
        const boost::json::object* object = document.if_object();
        const auto* path = object ? object->if_contains("path") : nullptr;
        // Tested before `path`, because a failed parse leaves a null document and would otherwise
        // be reported as a wrong launcher. The chain stops at the first problem, so an entry
        // carries one at most.
        if (parse_error) {
            entry.problem = "manifest is not valid JSON: " + entry.manifest + ": " + parse_error.message();
        } else if (path == nullptr || !path->is_string() || path->get_string() != expected_launcher) {
            entry.problem = "manifest does not point to the launcher script: " + entry.manifest;
        } else if (demand_edge_origin) {
            // `object` cannot be null here, since a `path` member was found in it.
            const auto* origins = object->if_contains("allowed_origins");
            bool listed = false;
            if (origins != nullptr && origins->is_array()) {
                for (const auto& origin : origins->get_array()) listed = listed || (origin.is_string() && origin.get_string() == kEdgeOrigin);
            }
            if (!listed) entry.problem = "missing Edge origin in manifest: " + entry.manifest;
        }
    }
    entry.ok = entry.problem.empty();
    return entry;
}

NmhInspection inspect_registrations(const RegistryPlace& place) {
    NmhInspection inspection;
    std::vector<std::pair<fs::path, bool>> chromium;
    for (auto& dir : chromium_host_dirs(place)) {
        // Asked before `dir` is moved into the list, which leaves it without a dependable value.
        const bool installed = chromium_installed(dir);
        chromium.emplace_back(std::move(dir), installed);
    }
    const auto firefox = firefox_host_dirs(place);
    inspection.chromium_manifest = manifest_to_show(chromium);
    inspection.firefox_manifest = manifest_to_show(firefox);

    auto relay = relay_path(place);
    if (!relay.ok()) {
        // `relay` stays empty in this case, and check_registration tells by that to report
        // relay_error.
        inspection.relay_error = relay.error().display();
        return inspection;
    }
    inspection.relay = shown(relay.value());
    const auto launcher = launcher_script_path(place);
    if (!launcher) return inspection;
    inspection.launcher_script = shown(*launcher);
    inspection.launcher_state = launcher_state(*launcher, inspection.relay, inspection.launcher_target);

    for (const auto& [dir, installed] : chromium) {
        inspection.browsers.push_back(inspect_browser(dir, installed, inspection.launcher_script, true));
    }
    for (const auto& [dir, installed] : firefox) {
        inspection.browsers.push_back(inspect_browser(dir, installed, inspection.launcher_script, false));
    }

    // Ownership is examined only if the place supplies a way to learn the expected owner; without
    // it foreign_owned stays empty.
    if (!place.file_owner) return inspection;
    auto owner = place.file_owner();
    if (!owner.ok()) return inspection;
    std::vector<fs::path> examined = {*launcher, launcher->parent_path()};
    for (const auto& rows : {chromium, firefox}) {
        for (const auto& [dir, installed] : rows) {
            // Folders of browsers that are not installed are passed over, so their owners are not
            // reported.
            if (!installed) continue;
            examined.push_back(dir);
            examined.push_back(dir / std::string(kManifestFileName));
        }
    }
    for (const auto& path : examined) {
        struct stat info {};
        // lstat checks the owner of a link rather than of its target. A path that does not exist
        // fails the call and is skipped, as a missing manifest is already noted in its browser's
        // entry.
        if (::lstat(path.c_str(), &info) == 0 && info.st_uid != owner.value()) inspection.foreign_owned.push_back(shown(path));
    }
    return inspection;
}

}  // namespace quorvale::agent::nmh
