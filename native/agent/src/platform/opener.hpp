// opener.hpp: opening files and folders with the desktop's default application, and revealing them.
// This build starts xdg-open, found through the PATH so a user (or a test) can put its own in
// front; it cannot select an item, so revealing opens the folder that holds it. The tool is not
// waited for: success means it was started. A path that is not absolute, the empty one included,
// is "path not found": the agent's working directory gives it no meaning.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform {

inline constexpr std::string_view kOpenToolName = "xdg-open";
// The suffix of a download that is still in progress.
inline constexpr std::string_view kInProgressSuffix = ".qdownloading";

// Whether a task's file name is one plain path component: not empty, no "/", not "." or "..".
// Anything else could take the joined path out of the save directory.
bool is_plain_file_name(std::string_view name) noexcept;

// What reveal_task shows: `path`, selected in its folder when `reveal` is set, else opened.
struct RevealTarget {
    std::filesystem::path path;
    bool reveal = false;

    bool operator==(const RevealTarget&) const = default;
};

// The first of `dir`/`name`, `dir`/`name` + ".qdownloading" (both revealed) and `dir` when it is a
// directory (opened); "path not found" when none exists, the name is not a plain file name or
// `dir` is not absolute.
Result<RevealTarget, PlatformError> reveal_target(const std::filesystem::path& dir, std::string_view name);

// Opener: the three operations over a given runner and tool, so tests can substitute both.
class Opener {
public:
    // Looks the tool up through the PATH of `env` at each call.
    explicit Opener(ProcessRunner& runner, const Environment& env = process_environment())
        : runner_(runner), env_(&env) {}
    // Starts `tool` as given.
    Opener(ProcessRunner& runner, std::filesystem::path tool) : runner_(runner), tool_(std::move(tool)) {}

    // Starts the tool on the absolute `path`, or on the folder that contains it when `reveal` is set.
    [[nodiscard]] Result<void, PlatformError> open_path(const std::filesystem::path& path, bool reveal) const;
    // Opens `dir`/`name` when the name is a plain file name and the joined path is absolute and exists.
    [[nodiscard]] Result<void, PlatformError> open_task(const std::filesystem::path& dir,
                                                        std::string_view name) const;
    // Shows the reveal_target of the task.
    [[nodiscard]] Result<void, PlatformError> reveal_task(const std::filesystem::path& dir,
                                                          std::string_view name) const;

private:
    ProcessRunner& runner_;
    const Environment* env_ = nullptr;
    std::optional<std::filesystem::path> tool_;
};

// The same operations through the system process runner and the process's PATH.
[[nodiscard]] Result<void, PlatformError> open_path(const std::filesystem::path& path, bool reveal);
[[nodiscard]] Result<void, PlatformError> open_task(const std::filesystem::path& dir, std::string_view name);
[[nodiscard]] Result<void, PlatformError> reveal_task(const std::filesystem::path& dir, std::string_view name);

}  // namespace quorvale::agent::platform
