// startup_failure.hpp: runs the agent's start and serving, and records a start that failed in
// `agent-startup-failure.json`, so the desktop UI can say why the agent is gone.
// The run's result is passed on unchanged; errors after the start completed are not recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/shutdown_token.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "protocol/record.hpp"
#include "program/launch.hpp"
#include "server_mode/options.hpp"

namespace quorvale::agent::startup_failure {

enum class StartupErrorKind : std::uint8_t { GatewayBind, DataDir, Other };

constexpr auto json_enum(StartupErrorKind) {
    return protocol::enumeration<StartupErrorKind>("StartupErrorKind", {"gatewayBind", "dataDir", "other"});
}

// StartupError: a failed start with its kind. Its text and causes are those of its source.
class StartupError final : public ErrorBase {
public:
    StartupError(StartupErrorKind kind, Error source) : kind_(kind), source_(std::move(source)) {}

    StartupErrorKind kind() const noexcept { return kind_; }
    const Error& inner() const noexcept { return source_; }
    std::string display() const override { return source_.display(); }
    const ErrorBase* source() const noexcept override { return source_.source(); }
    // StartupError { kind: GatewayBind, source: <the source's debug form> }.
    std::string debug() const override;

private:
    StartupErrorKind kind_;
    Error source_;
};

// The kind of any error: a StartupError's own, else Other.
StartupErrorKind kind_of(const Error& error);

struct StartupFailureRecord {
    StartupErrorKind kind = StartupErrorKind::Other;
    std::string detail;
    std::uint64_t at_ms = 0;
    std::string version;

    QUORVALE_JSON_CODEC(StartupFailureRecord);
    static constexpr auto json_record() {
        using R = StartupFailureRecord;
        return protocol::record("StartupFailureRecord", protocol::field("kind", &R::kind),
                                protocol::field("detail", &R::detail), protocol::field("atMs", &R::at_ms),
                                protocol::field("version", &R::version));
    }
};

// StartupRecordSlot: where this run's record goes, and whether the start got far enough to
// clear the previous one.
struct StartupRecordSlot {
    std::filesystem::path path;
    bool started = false;
};

// The agent's start and serving; the slot is absent when no record can be written.
using RunFn = std::function<boost::asio::awaitable<Result<void, Error>>(
    std::optional<server_mode::ServerModeOptions>, program::RuntimeLaunch, async::ShutdownToken,
    StartupRecordSlot*)>;

// The slot for this run: none in server mode or without a data directory.
std::optional<StartupRecordSlot> record_slot(bool server_mode, const Environment& env);

// Writes the record: a temporary file renamed over the path. Failures are logged, not returned.
void write_record(const std::filesystem::path& path, const StartupFailureRecord& record);

// Marks the start complete and removes the previous record.
void clear_previous(StartupRecordSlot& slot);

// Milliseconds since the Unix epoch, 0 before it, saturating at the largest value.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

boost::asio::awaitable<Result<void, Error>> run_recorded(std::optional<server_mode::ServerModeOptions> server,
                                                         program::RuntimeLaunch launch, async::ShutdownToken root,
                                                         RunFn run, const Environment& env = process_environment());


}  // namespace quorvale::agent::startup_failure
