// opener.cpp: the open and reveal operations over the process runner.
// The started tool is not waited for; its handle is dropped and the runner reaps it later.
// Existence checks follow symbolic links and drop their errors: a path that cannot be examined
// is a path that is not there. Only absolute paths are opened: a relative one (a relative save
// folder from the engine, an empty path) would be read against the agent's working directory,
// "/" under a login start, which is nowhere the user meant.
#include "platform/opener.hpp"

#include <cerrno>
#include <system_error>

#include "platform/path_search.hpp"

namespace quorvale::agent::platform {

namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

bool is_a_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// The folder that shows the absolute `path` as one of its entries; "/dir/sub/" reveals "sub"
// inside "/dir", and "/" is its own folder.
fs::path containing_folder(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path.parent_path();
}

// An empty name joins to the directory with a separator after it, as the error must show.
fs::path join(const fs::path& dir, std::string_view name) { return dir / fs::path(name); }

}  // namespace

bool is_plain_file_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<RevealTarget, PlatformError> reveal_target(const fs::path& dir, std::string_view name) {
    if (!dir.is_absolute()) return Err(path_not_found(dir));
    if (!name.empty()) {
        if (!is_plain_file_name(name)) return Err(path_not_found(join(dir, name)));
        const fs::path path = join(dir, name);
        if (path_exists(path)) return RevealTarget{path, true};
        fs::path in_progress = path;
        in_progress += kInProgressSuffix;
        if (path_exists(in_progress)) return RevealTarget{std::move(in_progress), true};
    }
    if (is_a_directory(dir)) return RevealTarget{dir, false};
    return Err(path_not_found(dir));
}

Result<void, PlatformError> Opener::open_path(const fs::path& path, bool reveal) const {
    // Absolute also keeps the tool from taking the path for an option ("-x") or an address
    // ("https:/x"); no file's path holds a NUL byte.
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return Err(path_not_found(path));
    std::optional<fs::path> tool = tool_;
    if (!tool) tool = find_on_path(*env_, kOpenToolName);
    if (!tool) {
        return Err(PlatformError(PlatformErrc::action_failed,
                                 {format_error_chain(ProcessError(ProcessErrc::spawn_failed, {std::string(kOpenToolName)},
                                                                  Error::system(std::error_code(ENOENT, std::system_category()))))}));
    }
    const fs::path target = reveal ? containing_folder(path) : path;
    auto child = runner_.spawn(ProcessCommand{
        .program = *tool,
        .args = {target.string()},
        .standard_input = Stdio::null(),
        .standard_output = Stdio::null(),
    });
    if (!child) return Err(PlatformError(PlatformErrc::action_failed, {format_error_chain(child.error())}));
    return {};
}

Result<void, PlatformError> Opener::open_task(const fs::path& dir, std::string_view name) const {
    const fs::path path = join(dir, name);
    if (!path.is_absolute() || !is_plain_file_name(name) || !path_exists(path)) return Err(path_not_found(path));
    return open_path(path, false);
}

Result<void, PlatformError> Opener::reveal_task(const fs::path& dir, std::string_view name) const {
    auto target = reveal_target(dir, name);
    if (!target) return Err(std::move(target).error());
    return open_path(target->path, target->reveal);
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
