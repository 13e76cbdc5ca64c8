// web_ui.hpp: the web UI of server mode, the fallback of its routes: static files from the web
// root with the single-page index for everything else, or the not-available page. Public: no key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "listener/router.hpp"

namespace quorvale::agent::server_mode {

namespace net = boost::asio;

// The 391-byte plain-text page of a build without web UI files.
extern const std::string_view kWebUiMissingPage;

// The content type of a served file, by the extension of its name (ASCII case ignored).
std::string_view web_content_type(std::string_view file_name);

// The file under `webroot` that `uri`'s path names; the web root's index.html for any path that is
// undecodable, leaves the root (also through a link), or names nothing servable. Never outside
// the web root.
std::filesystem::path resolve_web_path(const std::filesystem::path& webroot, std::string_view uri);

// The web UI's answer to a method other than GET and HEAD, its body unread.
listener::HttpResponse web_ui_method_not_allowed();

// GET and HEAD only; every reply carries the four security headers. A file of the web root is
// streamed from the open file.
net::awaitable<listener::RouteOutcome> web_ui(std::optional<std::filesystem::path> webroot, std::string method,
                                             std::string uri);

}  // namespace quorvale::agent::server_mode
