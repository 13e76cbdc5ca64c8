// path_search.hpp: finding a system tool through the PATH, as a shell would, so the process
// runner (which takes absolute paths only) can start tools that the user may replace.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.hpp"

namespace quorvale::agent::platform {

// The first "<entry>/<program>" of PATH that is an executable regular file; entries that are not
// absolute are skipped (a relative entry would depend on the agent's working directory).
std::optional<std::filesystem::path> find_on_path(const Environment& env, std::string_view program);

}  // namespace quorvale::agent::platform
