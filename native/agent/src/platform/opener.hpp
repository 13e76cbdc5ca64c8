// opener.hpp: opening files and folders with the desktop's default application, and revealing them.
// This build starts /usr/bin/xdg-open (on the containing folder to reveal) and does not wait
// for it: success means the tool was started. Without the tool the answer is "unsupported".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform_error.hpp"
#include "platform/process.hpp"

namespace quorvale::agent::platform {

inline constexpr std::string_view kOpenTool = "/usr/bin/xdg-open";
// The suffix of a download that is still in progress.
inline constexpr std::string_view kInProgressSuffix = ".qdownloading";

// Opener: the three operations over a given runner and tool, so tests can substitute both.
class Opener {
public:
    explicit Opener(ProcessRunner& runner, std::filesystem::path tool = std::filesystem::path(kOpenTool))
        : runner_(runner), tool_(std::move(tool)) {}

    // Starts the tool on `path`, or on the folder that contains it when `reveal` is set.
    [[nodiscard]] Result<void, PlatformError> open_path(const std::filesystem::path& path, bool reveal) const;
    // Opens `dir`/`name` when the name is not empty and the joined path exists.
    [[nodiscard]] Result<void, PlatformError> open_task(const std::filesystem::path& dir,
                                                        std::string_view name) const;
    // Reveals `dir`/`name`, else the in-progress file beside it, else `dir` itself.
    [[nodiscard]] Result<void, PlatformError> reveal_task(const std::filesystem::path& dir,
                                                          std::string_view name) const;

private:
    ProcessRunner& runner_;
    std::filesystem::path tool_;
};

// What reveal_task reveals: the first of `dir`/`name`, `dir`/`name` + ".qdownloading" and `dir`
// that exists; nothing when none does.
std::optional<std::filesystem::path> reveal_target(const std::filesystem::path& dir, std::string_view name);

// The same operations through the system process runner and kOpenTool.
[[nodiscard]] Result<void, PlatformError> open_path(const std::filesystem::path& path, bool reveal);
[[nodiscard]] Result<void, PlatformError> open_task(const std::filesystem::path& dir, std::string_view name);
[[nodiscard]] Result<void, PlatformError> reveal_task(const std::filesystem::path& dir, std::string_view name);

}  // namespace quorvale::agent::platform
