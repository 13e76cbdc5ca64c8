// rules.hpp: the text rules both ends of a task dispatch apply (the URL, a portable file name,
// the save directory) and the task request as it travels inside the sealed body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "link/errors.hpp"
#include "protocol/platform_names.hpp"
#include "protocol/record.hpp"

namespace quorvale::link {

inline constexpr std::size_t kTaskUrlLimit = 8192;
inline constexpr std::size_t kFileNameLimit = 255;
inline constexpr std::size_t kSaveDirLimit = 1024;

// 1 to 8192 bytes without white space or control characters (C0, DEL, C1); any scheme.
bool is_valid_task_url(std::string_view url);
// A name every file system of a peer accepts: at most 255 bytes, no NUL, "/" or "\", not "."
// or "..", and no stem that names a device on Windows (CON, COM1, LPT², CONIN$ and the like).
bool is_portable_file_name(std::string_view name);
// At most 1024 bytes and no NUL.
bool is_acceptable_save_dir(std::string_view dir);
// Exactly "windows" or "posix"; anything else is unknown.
protocol::PathStyle parse_path_style(const std::optional<std::string>& text);
// Posix: starts with "/". Windows: a drive letter, ":" and a slash or backslash, or "\\". The
// text is trimmed first; unknown has no rule and answers true.
bool is_absolute_for_style(protocol::PathStyle style, std::string_view dir);

// The plaintext of a dispatch: url, saveDir, fileName, in this order, "" for an absent one.
struct LinkTaskRequest {
    std::string url;
    std::optional<std::string> save_dir;
    std::optional<std::string> file_name;

    // Compact, all three members always written.
    std::string to_sent_json() const;

    QUORVALE_JSON_CODEC(LinkTaskRequest);
    static constexpr auto json_record() {
        using R = LinkTaskRequest;
        return protocol::record("LinkTaskRequest", protocol::field("url", &R::url),
                                protocol::field("saveDir", &R::save_dir), protocol::field("fileName", &R::file_name));
    }
};

// The sender's checks of what the user asked to send, in order: the trimmed URL, the trimmed file
// name and the trimmed save directory (a text that trims to nothing is none). They come before
// anything is looked up, so a bad argument is named even while the link is down.
[[nodiscard]] Result<LinkTaskRequest, LinkServiceError> check_dispatch_arguments(std::string_view url,
                                                                               const std::optional<std::string>& save_dir,
                                                                               const std::optional<std::string>& file_name);

// The receiver's checks of a read task, in order: the trimmed URL, the trimmed file name when
// not empty, the save directory as received. The refusal is the message the peer route answers
// with 400: "invalid link task payload: {}" or "invalid {}" with the member's name.
[[nodiscard]] Result<LinkTaskRequest, std::string> check_received_task(std::string_view plaintext);

}  // namespace quorvale::link
