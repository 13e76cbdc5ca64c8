// opener.cpp: the open and reveal operations over the process runner.
// The started tool is not waited for; its handle is dropped and the runner reaps it later.
#include "platform/opener.hpp"

#include <system_error>

namespace quorvale::agent::platform {

namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A path that the tool cannot mistake for an option or a URL: a relative path that does not
// start with "." gets "./" in front ("-x" would be read as an option, "https:/x" as an address).
fs::path tool_argument(const fs::path& path) {
    if (path.is_absolute() || path.native().starts_with('.')) return path;
    return fs::path(".") / path;
}

// The folder that shows `path` as one of its entries; "dir/sub/" reveals "sub" inside "dir".
fs::path containing_folder(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path join(const fs::path& dir, std::string_view name) { return dir / fs::path(name); }

}  // namespace

Result<void, PlatformError> Opener::open_path(const fs::path& path, bool reveal) const {
    if (!path_exists(tool_)) {
        return Err(PlatformError(PlatformErrc::unsupported, {tool_.string() + " is not installed"}));
    }
    const fs::path target = reveal ? containing_folder(path) : path;
    auto child = runner_.spawn(ProcessCommand{
        .program = tool_,
        .args = {tool_argument(target).string()},
        .standard_input = Stdio::null(),
        .standard_output = Stdio::null(),
    });
    if (!child) return Err(PlatformError(PlatformErrc::action_failed, {format_error_chain(child.error())}));
    return {};
}

Result<void, PlatformError> Opener::open_task(const fs::path& dir, std::string_view name) const {
    const fs::path path = join(dir, name);
    if (name.empty() || !path_exists(path)) return Err(PlatformError(PlatformErrc::path_not_found, {path.string()}));
    return open_path(path, false);
}

Result<void, PlatformError> Opener::reveal_task(const fs::path& dir, std::string_view name) const {
    auto target = reveal_target(dir, name);
    if (!target) return Err(PlatformError(PlatformErrc::path_not_found, {join(dir, name).string()}));
    return open_path(*target, true);
}

std::optional<fs::path> reveal_target(const fs::path& dir, std::string_view name) {
    const fs::path path = join(dir, name);
    if (path_exists(path)) return path;
    fs::path in_progress = path;
    in_progress += kInProgressSuffix;
    if (path_exists(in_progress)) return in_progress;
    if (path_exists(dir)) return dir;
    return std::nullopt;
}

Result<void, PlatformError> open_path(const fs::path& path, bool reveal) {
    return Opener(system_process_runner()).open_path(path, reveal);
}

Result<void, PlatformError> open_task(const fs::path& dir, std::string_view name) {
    return Opener(system_process_runner()).open_task(dir, name);
}

Result<void, PlatformError> reveal_task(const fs::path& dir, std::string_view name) {
    return Opener(system_process_runner()).reveal_task(dir, name);
}

}  // namespace quorvale::agent::platform
