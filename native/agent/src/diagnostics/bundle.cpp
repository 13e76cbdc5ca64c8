// bundle.cpp: the support bundle's entries, in order, and its file.
#include "diagnostics/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <system_error>

#include <boost/json/object.hpp>

#include "base/places.hpp"
#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/text.hpp"
#include "diagnostics/daemon_export.hpp"
#include "diagnostics/log_target.hpp"
#include "diagnostics/stored_zip.hpp"
#include "program/version.hpp"
#include "log_export/log_export.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::agent::diagnostics {

namespace fs = std::filesystem;
namespace json = boost::json;
using ports::DiagnosticError;
using ports::LogExportResult;

namespace {

constexpr std::string_view kDaemonUnreachable = "{\"error\":\"daemon unreachable\"}\n";
constexpr std::string_view kNoAgentLogNote =
    "This agent runs in server mode (--server). It writes its log to standard error only and keeps no\n"
    "agent log file, so this bundle holds no agent log. The log is wherever standard error of the server\n"
    "went: the terminal it was started from, the file it was redirected to, or the service manager's\n"
    "journal (for example journalctl -u <unit>).\n";

DiagnosticError invalid_target(std::string text) {
    return DiagnosticError{.kind = DiagnosticError::Kind::invalid_repair, .text = std::move(text)};
}

DiagnosticError io_failure(const std::error_code& error) {
    return DiagnosticError{.kind = DiagnosticError::Kind::io, .text = error.message()};
}

bool names_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool has_zip_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return text::equals_ignoring_ascii_case(name.substr(dot + 1), "zip");
}

std::string pretty_line(const json::value& value) {
    std::string out;
    protocol::json_writer::pretty(out, value);
    out += '\n';
    return out;
}

// One lock per target text, alive while an export to it writes.
std::shared_ptr<std::mutex> target_lock(const fs::path& target) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::error_code error;
    fs::path key = fs::absolute(target, error);
    if (error) key = target;
    const std::string text = key.lexically_normal().string();
    std::lock_guard guard(registry_mutex);
    for (auto it = registry.begin(); it != registry.end();) {
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    auto& slot = registry[text];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::optional<std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return std::nullopt;
}

// Opens, writes, synchronises and renames; the first failure.
std::optional<std::error_code> replace_through(const fs::path& temporary, const fs::path& target, std::string_view archive) {
    // The bundle carries the logs and the settings: its owner's alone, wherever it is written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return last_error();
    std::optional<std::error_code> failed;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) failed = last_error();
    if (!failed) failed = write_all(fd, archive);
    if (!failed && ::fsync(fd) != 0) failed = last_error();
    if (::close(fd) != 0 && !failed) failed = last_error();
    if (failed) return failed;
    if (::rename(temporary.c_str(), target.c_str()) != 0) return last_error();
    return std::nullopt;
}

}  // namespace

Result<fs::path, DiagnosticError> export_target(std::string_view target_path) {
    if (text::contains_control(target_path)) return Err(invalid_target("exportLogs targetPath contains control characters"));
    const std::string_view trimmed = text::trim_white_space(target_path);
    if (trimmed.empty()) return Err(invalid_target("exportLogs requires targetPath"));
    const std::size_t slash = trimmed.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Err(invalid_target("exportLogs targetPath must name a file"));
    fs::path target{std::string(trimmed)};
    if (names_directory(target)) return Err(invalid_target("exportLogs targetPath must name a file"));
    if (!has_zip_extension(name)) {
        target = fs::path(std::string(trimmed) + ".zip");
        if (names_directory(target)) return Err(invalid_target("exportLogs targetPath must name a file"));
    }
    return target;
}

fs::path temporary_path(const fs::path& target, pid_t pid) {
    fs::path temporary = target;
    temporary.replace_extension("zip." + std::to_string(pid) + ".tmp");
    return temporary;
}

fs::path bridge_log_path(const Environment& env) {
    std::optional<std::string> home = env.get("HOME");
    if (!home || home->empty()) home = env.passwd_home();
    if (!home || home->empty()) return fs::path("/tmp") / "quorvale_nmh.log";
    return places::application_folder(*home, env, "quorvale") / "quorvale_nmh.log";
}

net::awaitable<json::value> bundle_summary(const DoctorContext& context) {
    json::object summary;
    summary.emplace("appVersion", std::string(program::kAgentVersion));
    summary.emplace("platform", platform_text());
    summary.emplace("dataDir", context.agent_data_dir.string());
    summary.emplace("daemonRpcUrl", context.daemon ? context.daemon->current_url() : std::string());
    if (context.store) {
        auto locked = co_await context.store->lock();
        const state::AgentState& state = *locked;
        summary.emplace("deviceId", state.device_id);
        summary.emplace("deviceName", state.device_name);
        summary.emplace("devicePlatform", state.platform);
        summary.emplace("signedIn", state.credentials.has_value());
        summary.emplace("gateway", state.gateway.to_value());
        summary.emplace("sync", state.sync.to_value());
        // Preferences may hold a proxy password or a token (the whole summary is masked again by value).
        json::value preferences = state.preferences.to_value();
        mask_json(preferences);
        summary.emplace("preferences", std::move(preferences));
        summary.emplace("linkedDevices", state.linked_devices.size());
        summary.emplace("remoteTasks", state.remote_tasks.size());
    }
    summary.emplace("ipcEndpoint", context.ipc_socket ? context.ipc_socket->string() : std::string("unavailable"));
    co_return summary;
}

Result<void, DiagnosticError> write_bundle_file(const fs::path& target, std::string_view archive, pid_t pid) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return Err(io_failure(error));
    }
    // Every export of this process to one target shares the temporary name: they take turns.
    const auto lock = target_lock(target);
    std::lock_guard guard(*lock);
    const fs::path temporary = temporary_path(target, pid);
    if (auto failed = replace_through(temporary, target, archive)) {
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
            kLog.warn("failed to remove log export temporary file",
                      {{"path", temporary.string()}, {"cleanup_error", last_error().message()}});
        }
        return Err(io_failure(*failed));
    }
    return {};
}

namespace {

// One log the bundle takes: its entry name, its file and how much of its tail.
struct BundleLog {
    std::string entry;
    fs::path path;
    std::uint64_t limit = log_export::kCollectedLogLimit;
};

// Writes the archive to `temporary` entry by entry, each log read and cleaned in pieces: memory
// holds one piece and the central directory, whatever the logs' size. The first failure.
// Every entry also loses the agent's own secrets known by value (`secrets`).
std::error_code stream_bundle(const fs::path& temporary, bundle::DosTimestamp stamp,
                              const std::vector<std::pair<std::string, std::string>>& members,
                              const std::vector<BundleLog>& logs, std::span<const std::string> secrets, std::uint64_t& size) {
    // The bundle carries the logs and the settings: its owner's alone, wherever it is written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    bundle::ZipFileWriter zip(fd, stamp);
    std::error_code failed;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) failed = last_error();
    for (const auto& [name, content] : members) {
        if (failed || (failed = zip.add(name, log_export::redact_known_values(content, secrets)))) break;
    }
    for (const auto& log : logs) {
        if (failed) break;
        bool begun = false;
        std::error_code archive_error;  // of the archive, as opposed to the log's own
        auto streamed = log_export::stream_clean_log_blocking(
            log.path, log.limit,
            [&] {
                begun = true;
                archive_error = zip.begin(log.entry);
                return archive_error;
            },
            [&](std::string_view piece) {
                // A piece ends at a line end, and no secret of the agent holds one.
                archive_error = zip.append(log_export::redact_known_values(piece, secrets));
                return archive_error;
            });
        if (archive_error) {
            failed = archive_error;
            break;
        }
        // A log that cannot be opened is left out; one that fails half-way keeps what was read.
        if (!streamed) {
            kLog.debug("log left out of the support bundle",
                       {{"path", log.path.string()}, {"error", streamed.error().message()}});
        }
        if (begun) failed = zip.end();
        // The disk starts on what is written while the next logs are cleaned, so that the
        // synchronisation at the end has little left to wait for.
        if (!failed) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (!failed) failed = zip.finish();
    if (!failed && ::fsync(fd) != 0) failed = last_error();
    if (::close(fd) != 0 && !failed) failed = last_error();
    if (!failed) size = zip.size();
    return failed;
}

}  // namespace

void wait_for_writes_to(const fs::path& target) {
    const auto lock = target_lock(target);
    std::lock_guard guard(*lock);
}

net::awaitable<Result<LogExportResult, DiagnosticError>> export_logs(std::shared_ptr<const DoctorContext> context,
                                                                    protocol::LogExportParams params) {
    auto checked = export_target(params.target_path);
    if (!checked.ok()) co_return Err(std::move(checked).error());
    const fs::path target = std::move(checked).value();

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const auto stamp = bundle::dos_timestamp(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
    // Every JSON member is masked as a whole value: by member name, and each string by the log rules.
    std::vector<std::pair<std::string, std::string>> members;

    auto doctoring = run_doctor(context);
    auto report = co_await std::move(doctoring);
    if (!report.ok()) co_return Err(std::move(report).error());
    json::value diagnostics = report.value().to_value();
    mask_json(diagnostics);
    members.emplace_back("agent/diagnostics.json", pretty_line(diagnostics));

    auto summarising = bundle_summary(*context);
    json::value summary = co_await std::move(summarising);
    mask_json(summary);
    members.emplace_back("agent/summary.json", pretty_line(summary));

    auto describing = describe_daemon(*context);
    std::optional<json::value> description = co_await std::move(describing);
    if (description) {
        // The description may carry settings with secrets, as the export does.
        json::value masked = *description;
        mask_json(masked);
        members.emplace_back("daemon/describe.json", pretty_line(masked));
    } else {
        members.emplace_back("daemon/describe.json", std::string(kDaemonUnreachable));
    }

    auto exporting = fetch_daemon_export(*context);
    members.emplace_back("daemon/snapshot.json", co_await std::move(exporting));
    // Whoever reads the bundle must not take a missing agent log for a lost one.
    if (context->logs_to_stderr_only) members.emplace_back("agent/logs/NO-AGENT-LOG.txt", std::string(kNoAgentLogNote));

    std::optional<fs::path> daemon_logs;
    if (description && description->is_object()) {
        const json::value* dir = description->get_object().if_contains("logDir");
        if (dir != nullptr && dir->is_string() && !dir->get_string().empty()) daemon_logs = std::string(dir->get_string());
    }
    const fs::path agent_logs = context->agent_data_dir / "logs";
    const fs::path bridge_log = bridge_log_path(*context->env);
    // The token the listener checks (a server's access key) is taken out wherever it was written.
    std::vector<std::string> secrets;
    if (context->live) secrets.push_back(context->live->current_token());
    auto write = [target, stamp, members = std::move(members), agent_logs, daemon_logs, bridge_log,
                  secrets = std::move(secrets)]() -> Result<std::uint64_t, DiagnosticError> {
        std::vector<BundleLog> logs;
        for (auto& chosen : log_export::choose_log_files_blocking(agent_logs)) {
            logs.push_back(BundleLog{.entry = "agent/logs/" + chosen.name, .path = std::move(chosen.path)});
        }
        if (daemon_logs) {
            for (auto& chosen : log_export::choose_log_files_blocking(*daemon_logs)) {
                logs.push_back(BundleLog{.entry = "daemon/logs/" + chosen.name, .path = std::move(chosen.path)});
            }
        }
        logs.push_back(BundleLog{.entry = "nmh/quorvale_nmh.log", .path = bridge_log, .limit = log_export::kBridgeLogLimit});

        const fs::path parent = target.parent_path();
        if (!parent.empty()) {
            std::error_code error;
            fs::create_directories(parent, error);
            if (error) return Err(io_failure(error));
        }
        // Every export of this process to one target shares the temporary name: they take turns.
        const auto lock = target_lock(target);
        std::lock_guard guard(*lock);
        const fs::path temporary = temporary_path(target, ::getpid());
        std::uint64_t size = 0;
        std::error_code failed = stream_bundle(temporary, stamp, members, logs, secrets, size);
        if (!failed && ::rename(temporary.c_str(), target.c_str()) != 0) failed = last_error();
        if (failed) {
            if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
                kLog.warn("failed to remove log export temporary file",
                          {{"path", temporary.string()}, {"cleanup_error", last_error().message()}});
            }
            return Err(io_failure(failed));
        }
        return size;
    };
    auto written = co_await async::run_blocking(std::move(write));
    if (!written.ok()) co_return Err(std::move(written).error());
    co_return LogExportResult{.path = target.string(), .bytes = written.value()};
}

}  // namespace quorvale::agent::diagnostics
