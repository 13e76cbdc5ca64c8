// setup.hpp: the agent's log set-up: agent.log in the data directory, the level filter, and the exit report.
// Runs once on the main thread before any other thread; without a data directory the agent logs nowhere.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "program/version.hpp"

namespace quorvale::agent::logging {

// The logging facade's own filter variable: directives such as "warn,quorvale_agent::gateway=debug".
inline constexpr std::string_view kFilterVariable = "QUORVALE_LOG";
inline constexpr std::string_view kLevelVariable = "QUORVALE_LOG_LEVEL";
inline constexpr std::string_view kEnvPrefix = "QUORVALE_";
using agent::program::kAgentVersion;
// The platform names stay those the product uses everywhere, also in this build.
inline constexpr std::string_view kOsName = "macos";
inline constexpr std::string_view kArchName = "x86_64";
inline constexpr std::string_view kLogStem = "agent";
// The module-path roots of the system's own code, in the order the directives list them.
inline constexpr std::array<std::string_view, 5> kOwnTargets = {"quorvale_agent", "quorvale_daemon", "quorvale_link",
                                                                 "quorvale_api", "quorvale_protocol"};

// ProcessFacts: what the log header tells about the process. main fills it with process_facts(argc, argv).
struct ProcessFacts {
    // The command-line arguments without the program name.
    std::vector<std::string> args;
    // The running executable's path, or "<unknown: {error}>".
    std::string exe;
    // The names of every environment variable; values are never kept.
    std::vector<std::string> env_names;
};

ProcessFacts process_facts(int argc, const char* const* argv);

// Appends "  {key}: {value}\n".
void push_header_line(std::string& header, std::string_view key, std::string_view value);

// The names that start with "QUORVALE_" and are valid UTF-8, without the two logging variables, in byte order.
std::vector<std::string> prefixed_env_names(std::span<const std::string> names);

// The header lines written after every banner: version, exe, args, os/arch, both data directories, the two
// logging variables, and the names (never the values) of the other QUORVALE_ variables.
std::string build_header(const ProcessFacts& facts, const std::filesystem::path& agent_data_dir,
                         const std::filesystem::path& engine_data_dir, const Environment& env);

// QUORVALE_LOG_LEVEL, trimmed and in any letter case; anything unusable means info.
log::Level level_from_env(const Environment& env);
// The directive list: QUORVALE_LOG when set and not blank, else built from QUORVALE_LOG_LEVEL with the
// other code kept at warn.
std::string filter_directives(const Environment& env);
// Server mode's directive list: QUORVALE_LOG as it is, or "info" when it is unset, empty or not
// valid UTF-8 (QUORVALE_LOG_LEVEL belongs to the tray mode and is not read).
std::string server_filter_directives(const Environment& env);

// The set-up entry of main: resolves the agent data directory and calls init with it and the default engine
// data directory. Without a data directory it says so on standard error and the agent runs without a log file.
void setup(const ProcessFacts& facts, const Environment& env = process_environment());

// Opens <agent_data_dir>/logs/agent.log (once per process), installs the panic hook and routes the logging
// facade's events, filtered, through repeat suppression into the file. Never fails to its caller.
void init(const std::filesystem::path& agent_data_dir, const std::filesystem::path& engine_data_dir,
          const ProcessFacts& facts, const Environment& env = process_environment());

// Whether init opened the log file in this process.
bool has_log_file();

// main's last words in the log: "agent exited with error: {chain}" when the run failed, then the summaries
// of all suppressed repeats. Does nothing without a log file.
void write_exit_report(const std::optional<Error>& error);

// An error and each of its causes joined by ": ". A display text that throws ends the text with
// "<error display failed>".
std::string format_error_chain(const ErrorBase& error);
std::string format_error_chain(const Error& error);

}  // namespace quorvale::agent::logging
