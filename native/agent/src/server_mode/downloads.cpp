// downloads.cpp: blob uploads, the daemon file proxy and the support-bundle download of server mode.
#include "server_mode/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "async/blocking.hpp"
#include "async/clock.hpp"
#include "base/ascii.hpp"
#include "server_mode/log_target.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "server_mode/file_source.hpp"
#include "server_mode/setup.hpp"
#include "async/task.hpp"

namespace quorvale::agent::server_mode {

namespace fs = std::filesystem;

namespace {


// Types a browser shows as media or a document without running anything on the page's origin.
bool renders_inert(std::string_view content_type) {
    const std::string type = text::to_ascii_lower(text::trim_white_space(content_type.substr(0, content_type.find(';'))));
    if (type == "application/pdf") return true;
    if (type.starts_with("audio/") || type.starts_with("video/")) return true;
    return type.starts_with("image/") && type != "image/svg+xml";
}

// The 200 head of a proxied file, in the order the browser gets it.
listener::HttpResponse file_head(const daemon_client::StreamedHttpAnswer& answer, const FixedHeaders& fixed) {
    listener::HttpResponse head;
    head.status = 200;
    head.headers.add("cache-control", "no-store");
    head.headers.add("referrer-policy", "no-referrer");
    head.headers.add("x-content-type-options", "nosniff");
    std::optional<std::string> type;
    bool disposition = false;
    for (std::string_view name : {"content-type", "content-length", "content-disposition"}) {
        const std::string* value = nullptr;
        for (const auto& [fixed_name, fixed_value] : fixed) {
            if (fixed_name == name) value = &fixed_value;
        }
        if (value == nullptr) value = answer.header(name);
        if (value == nullptr) continue;
        head.headers.add(std::string(name), *value);
        if (name == "content-type") type = *value;
        if (name == "content-disposition") disposition = true;
    }
    // A file of the user's downloads must never run as a page of the web UI's origin.
    head.headers.add("content-security-policy", "sandbox");
    if (!disposition && !(type && renders_inert(*type))) head.headers.add("content-disposition", "attachment");
    return head;
}

bool usable_segment(const std::string& segment) { return !segment.empty() && segment != "." && segment != ".."; }

// Removes `path`; an absent file is no failure. The error text otherwise.
std::optional<std::string> remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) return error.message();
    return std::nullopt;
}

// The finished archive, open and already unlinked, so nothing of it outlives the reply.
struct ExportOutcome {
    bool ok = false;
    int fd = -1;
    std::uint64_t size = 0;
};

// Opens and removes the scratch archive; after a failed export only removes what it left. The
// archive is sent from the open file afterwards: memory stays flat whatever its size.
ExportOutcome collect_scratch(const fs::path& scratch, bool written) {
    ExportOutcome out;
    int fd = -1;
    std::optional<std::string> unreadable;
    if (written) {
        fd = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0) {
            unreadable = std::error_code(errno, std::generic_category()).message();
        } else if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            unreadable = "not a regular file";
            ::close(fd);
            fd = -1;
        } else {
            out.size = static_cast<std::uint64_t>(info.st_size);
        }
    }
    if (auto failed = remove_file(scratch)) {
        kLog.warn(written ? "could not remove log export archive" : "could not remove failed log export archive",
                  {{"path", scratch.string()}, {"error", *failed}});
    }
    if (written && unreadable) {
        kLog.warn("could not read exported log archive", {{"error", *unreadable}});
        return out;
    }
    out.ok = written;
    out.fd = fd;
    return out;
}

// The export and the removal of its scratch archive as one task of its own: a request that goes
// away meanwhile leaves the task to finish, so the archive never outlives it.
net::awaitable<ExportOutcome> export_through(LogArchiver archiver, fs::path scratch) {
#ifdef QUORVALE_TEST_HOOKS
    // Lets a test hang up while the archive is still being made, however quickly it is made.
    if (const char* hold = std::getenv("QUORVALE_TEST_LOG_EXPORT_HOLD_MS"); hold != nullptr && *hold != '\0') {
        co_await async::system_clock().sleep_for(std::chrono::milliseconds(std::strtoll(hold, nullptr, 10)));
    }
#endif
    Result<void, std::string> written = Err(std::string("no log archiver"));
    if (archiver) {
        auto exporting = archiver(scratch);
        written = co_await std::move(exporting);
    }
    if (!written.ok()) kLog.warn("log export failed", {{"error", written.error()}});
    auto job = [scratch, ok = written.ok()] { return collect_scratch(scratch, ok); };
    co_return co_await async::run_blocking(std::move(job));
}

// One export runs at a time: each reads every log and writes an archive of their size.
std::atomic<bool>& export_running() {
    static std::atomic<bool> running{false};
    return running;
}

struct ExportTurn {
    bool held = false;
    ExportTurn() : held(!export_running().exchange(true)) {}
    ExportTurn(ExportTurn&& other) noexcept : held(std::exchange(other.held, false)) {}
    ExportTurn& operator=(ExportTurn&&) = delete;
    ~ExportTurn() { release(); }
    void release() {
        if (std::exchange(held, false)) export_running().store(false);
    }
};

// The slowest a client may read the archive, judged over each stretch of this length: one slower
// is cut, so that it cannot keep the one export turn from everyone else. A client that stops
// reading altogether is cut by the transport's write limit.
// How often an export looks whether its client is still there, and how long the archive of one
// whose client went away may take to stop being written.
constexpr std::chrono::milliseconds kGoneCheck{250};
constexpr std::chrono::seconds kLeftoverWait{10};

constexpr ReadFloor kArchiveFloor{.bytes_per_second = 64 * 1024, .stretch = std::chrono::seconds(20)};

}  // namespace

net::awaitable<listener::HttpResponse> upload_blob(ServerRouteState& state, std::string body, daemon_client::blob::BlobKind kind) {
    if (body.size() > kBlobBodyLimit) co_return listener::HttpResponse::bare(413);
    if (!state.daemon_http) co_return listener::HttpResponse::bare(502);
    auto uploaded = co_await daemon_client::blob::upload(std::move(body), kind, *state.daemon_http);
    if (uploaded.ok()) co_return json_reply(200, boost::json::object{{"blobId", uploaded.value()}});
    const auto& error = uploaded.error();
    if (error.kind == daemon_client::blob::BlobUploadError::Kind::Status && error.status == 413) {
        co_return listener::HttpResponse::bare(413);
    }
    kLog.warn("daemon blob upload failed", {{"error", error.display()}});
    co_return listener::HttpResponse::bare(502);
}

net::awaitable<listener::RouteOutcome> proxy_daemon_file(ServerRouteState& state, std::vector<std::string> segments,
                                                        FixedHeaders fixed) {
    if (!std::all_of(segments.begin(), segments.end(), usable_segment)) co_return listener::HttpResponse::bare(404);
    auto access = state.daemon_http ? state.daemon_http->current() : std::nullopt;
    if (!access) co_return listener::HttpResponse::bare(503);
    auto url = daemon_client::with_segments(access->base_url, segments);
    if (!url.ok()) co_return listener::HttpResponse::bare(500);

    daemon_client::HeaderPairs headers;
    headers.emplace_back("authorization", "Bearer " + access->credential);
    auto answer = co_await state.daemon_http->client().get(std::move(url).value(), std::move(headers));
    if (!answer.ok()) {
        kLog.warn("daemon file proxy request failed", {{"error", answer.error()}});
        co_return listener::HttpResponse::bare(502);
    }
    auto& reply = answer.value();
    if (reply.status == 404 || reply.status == 409) co_return listener::HttpResponse::bare(reply.status);
    if (reply.status < 200 || reply.status > 299) co_return listener::HttpResponse::bare(502);
    listener::HttpResponse head = file_head(reply, fixed);
    listener::StreamedResponse streamed = listener::StreamedResponse::read_from(std::move(head), reply.take_body());
    co_return std::move(streamed);
}

net::awaitable<listener::RouteOutcome> task_file(ServerRouteState& state, std::string task_id) {
    std::vector<std::string> segments{"files", "tasks", std::move(task_id)};
    // Named: g++ 12 destroys a temporary handed by value to a coroutine twice.
    FixedHeaders none;
    co_return co_await proxy_daemon_file(state, std::move(segments), std::move(none));
}

net::awaitable<listener::RouteOutcome> export_file(ServerRouteState& state, std::string export_id) {
    std::vector<std::string> segments{"exports", std::move(export_id)};
    FixedHeaders fixed{{"content-type", "application/json"},
                       {"content-disposition", "attachment; filename=\"quorvale-diagnostics.json\""}};
    co_return co_await proxy_daemon_file(state, std::move(segments), std::move(fixed));
}

net::awaitable<listener::RouteOutcome> log_export(ServerRouteState& state, const api::http::ClientGone& client_gone) {
    ExportTurn turn;
    if (!turn.held) {
        listener::HttpResponse busy = json_reply(503, boost::json::object{{"error", "another log export is running; try again when it has finished"}});
        busy.headers.add("retry-after", "5");
        co_return busy;
    }
    const fs::path scratch = state.data_dir / (std::string(kLogExportPrefix) + Uuid::new_v4().hyphenated() + ".zip");
    auto executor = co_await net::this_coro::executor;
    auto task = async::spawn(executor, export_through(state.export_logs, scratch));
    // A client that hangs up while its archive is written gives the turn back at once: the export
    // is ended and what it wrote removed.
    while (client_gone && !task.is_finished()) {
        co_await async::system_clock().sleep_for(kGoneCheck);
        if (task.is_finished() || !client_gone()) continue;
        task.abort();
        (void)co_await task.join();
        turn.release();
        kLog.info("log export ended: the client went away");
        // A piece of the archive being written on the blocking pool when the export ended still
        // lands, however long it takes on a busy machine: what it leaves is removed once it has
        // landed, and once more later for a piece that had not yet begun.
        async::spawn_detached(executor, [](fs::path left, ArchiveSettle settle) -> net::awaitable<void> {
            for (int pass = 0; pass < 2; ++pass) {
                if (pass > 0) co_await async::system_clock().sleep_for(kLeftoverWait);
                auto remove = [left, settle] {
                    if (settle) settle(left);
                    (void)collect_scratch(left, false);
                };
                co_await async::run_blocking(std::move(remove));
            }
        }(scratch, state.settle_export));
        co_return listener::HttpResponse::bare(500);
    }
    auto joined = co_await task.join();
    if (!joined.ok()) co_return listener::HttpResponse::bare(500);
    ExportOutcome outcome = std::move(joined).value();
    if (!outcome.ok) {
        if (outcome.fd >= 0) ::close(outcome.fd);
        co_return listener::HttpResponse::bare(500);
    }
    listener::HttpResponse head;
    head.status = 200;
    head.headers.add("content-type", "application/zip");
    head.headers.add("content-disposition", "attachment; filename=\"quorvale_logs.zip\"");
    head.headers.add("cache-control", "no-store");
    head.headers.add("content-length", std::to_string(outcome.size));
    // The export's turn ends once the archive's last byte is handed on: a client that has the whole
    // body may ask again at once, before the transport lets go of the source.
    auto held = std::make_shared<ExportTurn>(std::move(turn));
    auto cut = [] {
        kLog.warn("log download cut: the client reads too slowly",
                  {{"floor_bytes_per_second", std::to_string(kArchiveFloor.bytes_per_second)},
                   {"seconds", std::to_string(kArchiveFloor.stretch.count())}});
    };
    co_return listener::StreamedResponse::read_from(
        std::move(head), file_source(outcome.fd, outcome.size, [held] { held->release(); }, kArchiveFloor, std::move(cut)));
}

void sweep_stale_log_exports(const fs::path& data_dir) {
    std::error_code error;
    for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // The archives, and the temporary files an export that was cut short while writing left.
        const bool scratch = name.ends_with(".zip") || (name.ends_with(".tmp") && name.find(".zip.") != std::string::npos);
        if (!name.starts_with(kLogExportPrefix) || !scratch) continue;
        if (auto failed = remove_file(it->path())) {
            kLog.warn("could not remove a stale log export archive", {{"path", it->path().string()}, {"error", *failed}});
        }
    }
}

}  // namespace quorvale::agent::server_mode
