// autostart.cpp: the login item file, launchd's disabled flag and the legacy-file migration.
// The file is replaced atomically: a torn file would read as "login start off" with no error shown.
#include "platform/autostart.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/desktop.hpp"
#include "platform/executable.hpp"
#include "platform/log_target.hpp"
#include "state/atomic_file.hpp"

namespace quorvale::agent::platform::autostart {

namespace {

namespace fs = std::filesystem;

// Keeps a per-user launchd agent file in step with the wish to start the agent at login, and
// reports what the file and launchd's disabled list add up to. Status and both writers look for
// the exact text that the plist builders produce, so builder and matcher must change together.
// Queries go from the path lookup to the file text and then to launchctl, whose failures become
// empty results. Nothing here loads or stops the job through launchctl; a change shows at a later
// login.
inline constexpr log::Logger kAutostartLog("quorvale_agent::platform::autostart::inner");
inline constexpr std::string_view kNoHome = "home directory unavailable";
inline constexpr std::string_view kTempPrefix = ".login-item";

PlatformError action_failed(std::string text) { return PlatformError(PlatformErrc::action_failed, {std::move(text)}); }

// Reported as unsupported rather than as a failed action: without a home directory there is no
// place for the file, so trying again changes nothing.
PlatformError no_home() { return PlatformError(PlatformErrc::unsupported, {std::string(kNoHome)}); }

}  // namespace

// Escapes in a single pass over the characters, so an ampersand it has just written is not escaped
// again: /A&B becomes <string>/A&amp;B</string>. The result is both written to the file and
// searched for in it.
std::string plist_program_entry(const fs::path& program) {
    const std::string text = text::to_valid_utf8(program.native());
    std::string entry = "<string>";
    for (const char c : text) {
        switch (c) {
            case '&': entry += "&amp;"; break;
            case '<': entry += "&lt;"; break;
            case '>': entry += "&gt;"; break;
            default: entry += c;
        }
    }
    entry += "</string>";
    return entry;
}

std::string plist_text(const fs::path& program) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "\t<key>Label</key>\n";
    // Must be the same label that names the file and that launchctl is asked about, otherwise the
    // disabled check would look at a different job.
    out += "\t<string>" + std::string(kLabel) + "</string>\n";
    out += "\t<key>ProgramArguments</key>\n";
    out += "\t<array>\n";
    out += "\t\t" + plist_program_entry(program) + "\n";
    out += "\t\t<string>" + std::string(kAutostartArgument) + "</string>\n";
    out += "\t</array>\n";
    out += "\t<key>RunAtLoad</key>\n";
    out += "\t<true/>\n";
    out += "\t<key>ProcessType</key>\n";
    out += "\t<string>Interactive</string>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

// Scans line by line and returns at the first matching line that says disabled; a match with
// another value does not end the scan. An empty listing gives false.
bool disabled_in_listing(std::string_view listing, std::string_view label) {
    // The closing quote is part of the match, so a longer label that merely begins with this one
    // is not taken for it.
    const std::string quoted = "\"" + std::string(label) + "\"";
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        // A last line without a newline empties the view, which ends the loop after that line is
        // examined.
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        line = text::trim_white_space(line);
        if (!line.starts_with(quoted)) continue;
        std::string_view rest = text::trim_white_space(line.substr(quoted.size()));
        if (!rest.starts_with("=>")) continue;
        const std::string_view value = text::trim_white_space(rest.substr(2));
        if (value == "true" || value == "disabled") return true;
    }
    return false;
}

// Stores the addresses of env and runner, so both must outlive the returned seams and each
// Autostart built from them.
Seams system_seams(const Environment& env, ProcessRunner& runner) {
    return Seams{.env = &env,
                 .runner = &runner,
                 .own_executable = []() -> std::optional<fs::path> {
                     auto exe = current_executable();
                     // The lookup error is dropped here; status turns the missing path into
                     // Unsupported, while the writers report a failed action.
                     if (!exe.ok()) return std::nullopt;
                     return std::move(exe).value();
                 },
                 .desktop_executable = [] { return desktop_executable(); }};
}

std::optional<fs::path> Autostart::plist_path() const {
    std::optional<std::string> home = seams_.env->get("HOME");
    // An empty HOME counts as unset. Otherwise the path would become relative and depend on the
    // working directory.
    if (!home || home->empty()) home = seams_.env->passwd_home();
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}

std::optional<std::string> Autostart::read_plist() const {
    const auto path = plist_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(bytes).str();
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

Result<void, PlatformError> Autostart::write_plist(const fs::path& program) const {
    const auto path = plist_path();
    if (!path) return Err(no_home());
    std::error_code ec;
    // Directories that already exist are not an error, so this also serves a fresh account without
    // a LaunchAgents directory.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Err(action_failed(ec.message()));
    auto written = state::atomic_file::write(path->parent_path(), *path, kTempPrefix, plist_text(program));
    if (!written.ok()) return Err(action_failed(written.error().display()));
    return {};
}

std::optional<std::string> Autostart::run_launchctl(std::vector<std::string> args) const {
    const ProcessCommand command{.program = seams_.launchctl,
                                 .args = std::move(args),
                                 .standard_input = Stdio::null(),
                                 .standard_output = Stdio::capture(),
                                 .standard_error = Stdio::capture()};
    // A launchctl that cannot start and one that exits with an error look the same to callers; its
    // captured error text is not passed on.
    auto output = seams_.runner->run(command);
    if (!output.ok() || !output->status.success()) return std::nullopt;
    return text::to_valid_utf8(output->standard_output);
}

// Two steps: manageruid prints the user id, say 501 and a newline, which is trimmed to form the
// domain gui/501 for the listing. If either call fails the answer is false, so status then shows
// Enabled rather than Blocked.
bool Autostart::launchd_disabled() const {
    const auto uid = run_launchctl({"manageruid"});
    if (!uid) return false;
    const auto listing =
        run_launchctl({"print-disabled", "gui/" + std::string(text::trim_white_space(*uid))});
    if (!listing) return false;
    return disabled_in_listing(*listing, kLabel);
}

bool Autostart::plist_targets(const fs::path& executable) const {
    const auto text = read_plist();
    if (!text) return false;
    // Compares text, not parsed XML: the complete string element must occur, so an agent moved to
    // another path no longer matches and status becomes Disabled.
    return text->find(plist_program_entry(executable)) != std::string::npos &&
           text->find("<string>" + std::string(kAutostartArgument) + "</string>") != std::string::npos;
}

bool Autostart::desktop_installed() const { return desktop_executable().has_value(); }

std::optional<fs::path> Autostart::desktop_executable() const { return seams_.desktop_executable(); }

std::optional<fs::path> Autostart::own_executable() const { return seams_.own_executable(); }

AutostartStatus Autostart::status() const {
    const auto own = own_executable();
    // Checked before the file is read, so a leftover file does not show as enabled once the
    // desktop program is gone.
    if (!desktop_installed() || !own) return AutostartStatus::Unsupported;
    if (!plist_targets(*own)) return AutostartStatus::Disabled;
    const bool effective = plist_targets(*own) && !launchd_disabled();
    return effective ? AutostartStatus::Enabled : AutostartStatus::Blocked;
}

Result<void, PlatformError> Autostart::set_enabled(bool enabled) const {
    if (!enabled) {
        const auto path = plist_path();
        if (!path) return Err(no_home());
        std::error_code ec;
        // Removing a file that does not exist sets no error, so disabling twice succeeds.
        // Launchd's disabled flag is left as it is.
        fs::remove(*path, ec);
        if (ec) return Err(action_failed(ec.message()));
        kAutostartLog.info("disabled autostart", {{"path", path->string()}});
        return {};
    }
    if (!desktop_installed()) return Err(PlatformError(PlatformErrc::unsupported, {std::string(kDesktopMissing)}));
    const auto own = own_executable();
    if (!own) return Err(action_failed("the agent's own executable path is unavailable"));
    if (auto written = write_plist(*own); !written.ok()) return written;
    // Writing the file does not lift launchd's own flag for the label, so it is cleared
    // separately, with a target such as gui/501/ followed by the label.
    if (launchd_disabled()) {
        std::optional<std::string> enabled_run;
        if (const auto uid = run_launchctl({"manageruid"})) {
            const std::string target =
                "gui/" + std::string(text::trim_white_space(*uid)) + "/" + std::string(kLabel);
            enabled_run = run_launchctl({"enable", target});
        }
        // Only a warning, since the file is already in place; the call still succeeds, and status
        // reports Blocked while the flag remains.
        if (!enabled_run) kAutostartLog.warn("could not clear the launchd disabled flag for autostart");
    }
    kAutostartLog.info("enabled autostart");
    return {};
}

Result<void, PlatformError> Autostart::retarget_legacy_entry() const {
    const auto desktop = seams_.desktop_executable();
    if (!desktop) return {};
    const auto own = own_executable();
    if (!own) return Err(action_failed("the agent's own executable path is unavailable"));
    // An entry that already starts this agent ends the migration early, which makes repeated calls
    // harmless.
    if (plist_targets(*own)) return {};
    const auto text = read_plist();
    if (!text) return {};
    // Only a file naming the desktop program is rewritten; one that names some other program is
    // left alone. Launchd's disabled flag is not touched, so a login start the user switched off
    // there stays off after the migration.
    if (text->find(plist_program_entry(*desktop)) == std::string::npos) return {};
    kLog.info("migrating legacy desktop autostart entry to quorvale-agent");
    if (auto written = write_plist(*own); !written.ok()) return written;
    kAutostartLog.info("retargeted autostart entry");
    return {};
}

}  // namespace quorvale::agent::platform::autostart
