// server_url.hpp: the check of a user-given HTTPS server address (a mirror or a sync server).
// Gives the normalised address, or the empty text for an empty entry, or the reason it is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvale::protocol::sync {

// Trims white space and trailing slashes; then requires "https://" (any letter case), no white
// space or control characters, no query or fragment, and a host. The result starts "https://".
[[nodiscard]] Result<std::string, std::string> validate_server_url(std::string_view text);

}  // namespace quorvale::protocol::sync
