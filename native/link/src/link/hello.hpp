// hello.hpp: the self-description two linked devices exchange after pairing: where this device
// can be reached and how to address files on it. The reader is tolerant: a member of the wrong
// type is dropped, and only a text that is no object, or lacks version 2, is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvale::link {

struct LinkHello {
    std::vector<std::string> addrs;  // read back as candidate base URLs, at most four
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> app_version;
    std::optional<std::string> cloud_device_id;
    std::optional<std::string> default_save_dir;
    std::optional<std::string> path_style;  // "windows" or "posix"

    bool operator==(const LinkHello&) const = default;

    // Compact JSON: "v" 2 first, "addrs" always, then each present field; never null.
    std::string to_json() const;
    // Nothing when the text is not a usable hello; every kept text is cleaned.
    static std::optional<LinkHello> from_json(std::string_view text);
};

}  // namespace quorvale::link
