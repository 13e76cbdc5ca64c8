// web_ui.cpp: static files of the web root, the index fallback and the not-available page.
#include "server_mode/web_ui.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "server_mode/auth.hpp"
#include "server_mode/file_source.hpp"
#include "web_assets/embedded.hpp"

namespace quorvale::agent::server_mode {

namespace fs = std::filesystem;

const std::string_view kWebUiMissingPage =
    "Quorvale Server: Web UI is not embedded in this build.\n"
    "Build it with `cd web && bun run build` then rebuild the server,\n"
    "or point QUORVALE_WEBROOT at an existing web build directory.\n"
    "\n"
    "\xE6\x9C\xAC\xE6\x9E\x84\xE5\xBB\xBA\xE6\x9C\xAA\xE5\xB5\x8C\xE5\x85\xA5 Web \xE7\x95\x8C\xE9\x9D\xA2\xEF\xBC\x9A"
    "\xE5\x85\x88\xE5\x9C\xA8 web/ \xE6\x89\xA7\xE8\xA1\x8C `bun run build` \xE5\x86\x8D\xE9\x87\x8D\xE6\x96\xB0"
    "\xE7\xBC\x96\xE8\xAF\x91\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xEF\xBC\x8C\n"
    "\xE6\x88\x96\xE7\x94\xA8 QUORVALE_WEBROOT \xE6\x8C\x87\xE5\x90\x91\xE5\xB7\xB2\xE6\x9E\x84\xE5\xBB\xBA\xE5\xA5\xBD"
    "\xE7\x9A\x84\xE5\x89\x8D\xE7\xAB\xAF\xE7\x9B\xAE\xE5\xBD\x95\xE3\x80\x82\n"
    "\n"
    "The REST API / WebSocket endpoints are unaffected.\n";

namespace {

// The URI's path without its leading slashes, percent-decoded; nothing when it is not UTF-8.
std::optional<std::string> relative_path(std::string_view uri) {
    // The query is cut off before decoding, so an encoded question mark stays part of the name:
    // "/a%3Fb?x=1" gives "a?b".
    std::string_view path = uri.substr(0, uri.find('?'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return percent_decode_utf8(path);
}

// Rebuilds the header list so that each of these four headers appears once with the value given
// here, even if the reply already carried one in another letter case. Other headers keep their
// order.
void add_security_headers(listener::HttpResponse& reply) {
    static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
        {"x-frame-options", "DENY"},
        {"content-security-policy", "frame-ancestors 'none'"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "no-referrer"},
    };
    listener::HeaderList merged;
    for (const auto& entry : reply.headers.entries()) {
        const bool replaced = std::any_of(std::begin(kHeaders), std::end(kHeaders),
                                          [&](const auto& header) { return listener::iequals_ascii(entry.name, header.first); });
        if (!replaced) merged.add(entry.name, entry.value);
    }
    for (const auto& [name, value] : kHeaders) merged.add(std::string(name), std::string(value));
    reply.headers = std::move(merged);
}

listener::HttpResponse missing_page() {
    return listener::HttpResponse::text(503, std::string(kWebUiMissingPage));
}

// Whether `path`, its links resolved, lies under the web root, its links resolved too: a link in
// the web root that leads out of it serves nothing.
bool resolves_under(const fs::path& webroot, const fs::path& path) {
    std::error_code error;
    // canonical fails for a path that does not exist, so a missing root or target counts as not
    // under the root.
    const fs::path root = fs::canonical(webroot, error);
    if (error) return false;
    const fs::path target = fs::canonical(path, error);
    if (error) return false;
    // Compares whole path components, not characters. With the root /srv/web, /srv/web/a.js uses
    // up every component of the root and passes, while /srv/web2/a.js differs at "web2" and fails,
    // although as text it begins with the root.
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return root_end == root.end();
}

// A regular file under the web root once links are resolved.
bool servable(const fs::path& webroot, const fs::path& path) {
    std::error_code error;
    // is_regular_file follows links, so it alone would accept a link to a file elsewhere; the
    // second test rules that out.
    return fs::is_regular_file(path, error) && resolves_under(webroot, path);
}

// What open_served hands back. An fd of -1 means there is nothing to serve. The descriptor is a
// plain int that no destructor closes, so the receiver must pass it on or close it.
struct ServedFile {
    int fd = -1;
    std::uint64_t size = 0;
    fs::path path;
};

// The chosen file opened for reading: its links resolved under the web root, and a plain file
// (opened without waiting, so a pipe named "index.html" is no page and holds nothing).
ServedFile open_served(const fs::path& webroot, const std::string& uri) {
    ServedFile out;
    out.path = resolve_web_path(webroot, uri);
    // Needed even though resolve_web_path tests its candidates: its index.html fallback is
    // returned untested and may be missing or a link that leads out.
    if (!resolves_under(webroot, out.path)) return out;
    std::error_code error;
    const fs::path resolved = fs::canonical(out.path, error);
    if (error) return out;
    // Opens the resolved path and refuses a link as its last component, so a file swapped for a
    // link after the check fails to open instead of being followed.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat info {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that
    // will be read, even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return out;
    }
    out.fd = fd;
    out.size = static_cast<std::uint64_t>(info.st_size);
    return out;
}

}  // namespace

std::string_view web_content_type(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A name with no dot, or whose only dot comes first, has no extension: ".html" is sent as
    // application/octet-stream, while "a.html" is text/html.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    const std::string_view raw_extension = file_name.substr(dot + 1);
    if (!text::is_valid_utf8(raw_extension)) return "application/octet-stream";
    const std::string extension = text::to_ascii_lower(raw_extension);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
    };
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

// Walks the decoded path segment by segment and answers with a file, a directory's index.html, or
// the root's index.html for everything else. Decoding comes before the split, so "%2e%2e" and an
// encoded slash meet the same tests as their plain forms.
fs::path resolve_web_path(const fs::path& webroot, std::string_view uri) {
    const fs::path index = webroot / "index.html";
    const auto decoded = relative_path(uri);
    if (!decoded) return index;
    fs::path candidate = webroot;
    std::string_view rest = *decoded;
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment == "..") return index;
        // A NUL would end the name early in the system calls, so the file opened would not be the
        // one checked here.
        if (segment.find('\0') != std::string_view::npos || segment.find(':') != std::string_view::npos ||
            segment.find('\\') != std::string_view::npos) {
            return index;
        }
        // Empty and "." segments add nothing: "a//./b" becomes a/b. A segment never holds a slash,
        // which matters because appending an absolute path would replace the web root altogether.
        if (!segment.empty() && segment != ".") candidate /= std::string(segment);
        // Must come before the step forward: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last segment forever.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (servable(webroot, candidate)) return candidate;
    std::error_code error;
    if (fs::is_directory(candidate, error) && resolves_under(webroot, candidate)) {
        const fs::path inner = candidate / "index.html";
        if (servable(webroot, inner)) return inner;
    }
    // An unknown path gets the start page, not a 404, so reloading an address that exists only
    // inside the web UI, such as /settings/5, still loads it. A missing script likewise comes back
    // as this HTML page.
    return index;
}

listener::HttpResponse web_ui_method_not_allowed() {
    auto reply = listener::HttpResponse::bare(405);
    reply.headers.add("allow", "GET, HEAD");
    add_security_headers(reply);
    return reply;
}

net::awaitable<listener::RouteOutcome> web_ui(std::optional<fs::path> webroot, std::string method, std::string uri) {
    if (method != "GET" && method != "HEAD") co_return web_ui_method_not_allowed();
    listener::HttpResponse reply;
    if (!webroot) {
        // The 503 page is the starting answer and stays unless an embedded asset is found. This
        // branch does not fall back to the index for unknown paths.
        reply = missing_page();
        const auto decoded = relative_path(uri);
        if (decoded) {
            std::string key = *decoded;
            // "" becomes "index.html" and "docs/" becomes "docs/index.html"; "docs" without the
            // slash is looked up as it is.
            if (key.empty() || key.back() == '/') key += "index.html";
            if (auto embedded = web_assets::find(key)) {
                // Starts from a fresh reply so that nothing of the 503 page, neither its status
                // nor its headers, carries over to the asset.
                reply = listener::HttpResponse{};
                reply.headers.add("content-type", std::string(web_content_type(key)));
                reply.headers.add("cache-control", "no-cache");
                reply.body = std::string(*embedded);
            }
        }
        add_security_headers(reply);
        co_return reply;
    }
    // The job carries its own copies of the root and the URI, and does the file system calls
    // through run_blocking so they do not hold up the coroutine's executor.
    auto job = [root = *webroot, uri] { return open_served(root, uri); };
    ServedFile served = co_await async::run_blocking(std::move(job));
    if (served.fd < 0) {
        reply = missing_page();
        add_security_headers(reply);
        co_return reply;
    }
    reply.status = 200;
    // The type follows the path chosen in the web root, not a link's target: app.js linking to a
    // file named bundle.1 is still sent as JavaScript.
    reply.headers.add("content-type", std::string(web_content_type(served.path.filename().string())));
    reply.headers.add("cache-control", "no-cache");
    // The same size goes to file_source, so the announced length and the amount to be read come
    // from one fstat.
    reply.headers.add("content-length", std::to_string(served.size));
    add_security_headers(reply);
    // Sent as it is read: HEAD reads nothing, and no request holds a whole file.
    co_return listener::StreamedResponse::read_from(std::move(reply), file_source(served.fd, served.size));
}

}  // namespace quorvale::agent::server_mode
