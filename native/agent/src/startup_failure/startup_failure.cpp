// startup_failure.cpp: runs the agent's start and serving, and records a start that failed.
// The record is not flushed to disk: it only has to outlive the process, not a power cut.
#include "startup_failure/startup_failure.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "async/blocking.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "logging/setup.hpp"
#include "protocol/codec.hpp"
#include "state/paths.hpp"
#include "program/version.hpp"
#include "state/agent_token.hpp"

namespace quorvale::agent::startup_failure {

// Runs the agent and leaves a JSON record behind when it fails before its start is complete.
// run_recorded gets a path from record_slot and lends the slot to the run; clear_previous marks
// that slot as started and deletes the old record. When the run returns an error and the mark is
// not set, write_record stores the failure through write_all and a rename. Problems with the
// record itself are only logged, so they never replace the run's own result.
QUORVALE_JSON_CODEC_IMPL(StartupFailureRecord)

namespace {

constexpr log::Logger kLog("quorvale_agent::startup_failure");
constexpr log::Logger kRuntimeLog("quorvale_agent::runtime");

// Reads errno, so it must be called before any other call that could overwrite it.
std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

Result<void, std::error_code> write_all(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Err(last_error());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        // An interrupted call wrote nothing and is repeated with the same bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may set errno itself and hide the write's error.
            const auto error = last_error();
            ::close(fd);
            return Err(error);
        }
        // A write may be partial: if 200 of 300 bytes were taken, the next round sends the
        // remaining 100.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return Err(last_error());
    return {};
}

}  // namespace

std::string StartupError::debug() const {
    std::string_view kind = "Other";
    if (kind_ == StartupErrorKind::GatewayBind) kind = "GatewayBind";
    if (kind_ == StartupErrorKind::DataDir) kind = "DataDir";
    return "StartupError { kind: " + std::string(kind) + ", source: " + source_.debug() + " }";
}

StartupErrorKind kind_of(const Error& error) {
    // The kind is known only when the error holds a StartupError; other errors are still recorded,
    // as Other.
    if (const auto* startup = error.get_if<StartupError>()) return startup->kind();
    return StartupErrorKind::Other;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(millis);
}

std::optional<StartupRecordSlot> record_slot(bool server_mode, const Environment& env) {
    if (server_mode) return std::nullopt;
    auto data_dir = state::paths::agent_data_dir(env);
    if (!data_dir.ok()) {
        kRuntimeLog.warn("agent data directory is unresolvable; startup failures cannot be reported to the desktop",
                         {{"error", data_dir.error()}});
        return std::nullopt;
    }
    std::filesystem::path dir = *data_dir;
    // The record goes beside the token file when its variable is set: "run/token" gives "run", and
    // a bare "token" has no parent, so the current directory is used.
    if (auto token_file = env.get(state::agent_token::kTokenFileVariable)) {
        const auto parent = std::filesystem::path(*token_file).parent_path();
        dir = parent.empty() ? std::filesystem::path(".") : parent;
    }
    return StartupRecordSlot{dir / state::paths::kStartupFailureFile, false};
}

void write_record(const std::filesystem::path& path, const StartupFailureRecord& record) {
    std::string bytes;
    record.write_json(bytes);
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file sits in the target's directory because rename cannot cross file systems,
    // and its random name keeps two processes from writing to the same one.
    const std::filesystem::path temp = dir / (".agent-startup-failure." + Uuid::new_v4().hyphenated() + ".tmp");

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    Result<void, std::error_code> written = ec ? Result<void, std::error_code>(Err(ec)) : write_all(temp, bytes);
    // Without the directory no temporary file was made, so there is nothing to rename or remove.
    if (!ec) {
        // The rename replaces the old record in one step, so a reader finds either the old text or
        // the complete new one.
        if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = Err(last_error());
        // ENOENT is expected when the temporary file could not be created in the first place.
        if (!written.ok() && ::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            kLog.warn("could not remove the failed startup record temp file",
                      {{"path", temp.string()}, {"error", last_error()}});
        }
    }
    if (!written.ok()) {
        kLog.warn("could not write the agent startup failure record",
                  {{"path", path.string()}, {"error", written.error()}});
    }
}

void clear_previous(StartupRecordSlot& slot) {
    // Set before the removal, so a start still counts as complete when the old file cannot be
    // deleted.
    slot.started = true;
    if (::unlink(slot.path.c_str()) != 0 && errno != ENOENT) {
        kLog.warn("could not remove the previous agent startup failure record",
                  {{"path", slot.path.string()}, {"error", last_error()}});
    }
}

boost::asio::awaitable<Result<void, Error>> run_recorded(std::optional<server_mode::ServerModeOptions> server,
                                                         program::RuntimeLaunch launch, async::ShutdownToken root,
                                                         RunFn run, const Environment& env) {
    std::optional<StartupRecordSlot> slot = record_slot(server.has_value(), env);
    // Made before the await: see the note on temporaries in runtime::top_level.
    auto running = run(std::move(server), launch, std::move(root), slot ? &*slot : nullptr);
    Result<void, Error> result = co_await std::move(running);
    // The flag is read only after the run has ended, so it shows whether the error came before or
    // after the start was complete.
    if (!slot || result.ok() || slot->started) co_return result;

    StartupFailureRecord record{kind_of(result.error()), logging::format_error_chain(result.error()),
                                unix_millis(std::chrono::system_clock::now()), std::string(program::kAgentVersion)};
    // The job captures by reference; the slot and the record stay in this frame until the await
    // returns. The write goes to the blocking pool to keep file calls off the executor.
    co_await async::run_blocking([&] { write_record(slot->path, record); });
    co_return result;
}


}  // namespace quorvale::agent::startup_failure
