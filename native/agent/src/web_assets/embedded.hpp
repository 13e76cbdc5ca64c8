// embedded.hpp: the web UI files compiled into the program, by relative path. This build carries
// none, so server mode without a web root answers every UI request with its not-available page.
#pragma once

#include <optional>
#include <string_view>

namespace quorvale::agent::web_assets {

// The bytes of the compiled-in file at `path` ("index.html", "assets/app.js"); nothing when absent.
std::optional<std::string_view> find(std::string_view path);
// Whether any file is compiled in.
bool embedded();

}  // namespace quorvale::agent::web_assets
