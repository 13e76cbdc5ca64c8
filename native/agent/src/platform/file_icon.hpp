// file_icon.hpp: icons of file types and files as square PNG images, drawn on one worker thread.
// The worker starts on the first request and serves every later one in arrival order; a start
// that failed is remembered and never tried again. The agent uses process_file_icons(); tests
// make their own FileIconService with their own renderer and thread starter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform_error.hpp"

namespace quorvale::agent::platform {

inline constexpr std::uint32_t kMinIconSize = 16;
inline constexpr std::uint32_t kMaxIconSize = 256;
inline constexpr std::string_view kFileIconThreadName = "quorvale-file-icon";

// IconRequest: what the renderer is asked for once the request has been checked.
struct IconRequest {
    std::string extension;                       // normalised; empty for the generic icon
    std::optional<std::filesystem::path> path;   // only for "exe" and "ico", and only an existing file
    std::uint32_t size = kMinIconSize;           // clamped

    bool operator==(const IconRequest&) const = default;
};

// The extension trimmed, without leading dots, in lower case; empty when it holds a control
// character or one of " * / : < > ? \ |.
std::string normalise_icon_extension(std::string_view extension);

// The checked request: the path survives only for "exe" and "ico", when it is absolute, names an
// existing regular file (links followed) and its own extension matches.
IconRequest prepare_icon_request(const std::optional<std::string>& path, std::string_view extension,
                                 std::uint32_t size);

// Draws one icon: PNG bytes, or a failure text.
using IconRenderer = std::function<Result<std::vector<std::uint8_t>, std::string>(const IconRequest& request)>;

// Starts a detached thread named `name` running `body`; the OS's text when it cannot.
using ThreadStarter = std::function<Result<void, std::string>(std::string_view name, std::function<void()> body)>;
Result<void, std::string> start_detached_thread(std::string_view name, std::function<void()> body);

// The renderer of this build: a plain RGBA image of the requested size whose colours come from
// the extension, or from the file when there is one.
Result<std::vector<std::uint8_t>, std::string> render_standin_icon(const IconRequest& request);

class FileIconService {
public:
    explicit FileIconService(IconRenderer renderer = render_standin_icon, ThreadStarter start = start_detached_thread);
    // Closes the queue: the worker ends once it has answered what was already queued.
    ~FileIconService();
    FileIconService(const FileIconService&) = delete;
    FileIconService& operator=(const FileIconService&) = delete;

    // Blocks the calling thread until the worker has answered; there is no time-out.
    [[nodiscard]] Result<std::vector<std::uint8_t>, PlatformError> icon(const std::optional<std::string>& path,
                                                                       std::string_view extension, std::uint32_t size);

    struct Queue;

private:
    [[nodiscard]] Result<std::vector<std::uint8_t>, std::string> request(IconRequest request);
    void start_worker();

    IconRenderer renderer_;
    ThreadStarter start_;
    std::once_flag started_;
    std::shared_ptr<Queue> queue_;           // set when the worker started
    std::optional<std::string> start_error_;  // set when it did not
};

// The process's one icon service.
FileIconService& process_file_icons();

}  // namespace quorvale::agent::platform
