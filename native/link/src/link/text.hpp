// text.hpp: the rules every text of the device link passes (names, platforms, versions, ids)
// before it is stored, shown, signed over or announced, and the local profile built from them.
// Limits count Unicode scalar values, not bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "link/errors.hpp"

namespace quorvale::link {

// The display name of a device that announced none: the first 12 characters of its fingerprint.
std::string short_name(std::string_view fingerprint);

// Drops control characters (C0, DEL, C1) and the bidirectional marks, embeddings, overrides and
// isolates that could reorder what the user reads; trims white space; keeps at most `limit`
// characters; trims again, as the cut may expose white space. The result may be empty.
std::string clean_text(std::string_view text, std::size_t limit);
// Absent stays absent; a text that cleans to nothing becomes absent.
std::optional<std::string> clean_opt_text(const std::optional<std::string>& text, std::size_t limit);

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_identifier(std::string_view text);

// A custom device name given by the user: absent or blank clears it; otherwise the trimmed text,
// refused ("invalid link payload: invalid device name") beyond 64 characters or with a control
// character anywhere.
[[nodiscard]] Result<std::optional<std::string>, LinkError> validate_device_name(const std::optional<std::string>& name);

inline constexpr std::string_view kDefaultDeviceName = "Quorvale";

// What this device announces about itself.
struct LinkProfile {
    std::string name;  // never empty once normalised
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    std::optional<std::string> cloud_device_id;

    bool operator==(const LinkProfile&) const = default;

    // Each field cleaned on its own: name to 64 characters ("Quorvale" when nothing is left),
    // platform to 32, version to 64; a cloud device id is kept only when it is an identifier.
    static LinkProfile normalize(LinkProfile profile);
};

}  // namespace quorvale::link
