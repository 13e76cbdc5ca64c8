// setup.cpp: the agent's log set-up: agent.log in the data directory, the level filter, and the exit report.
// Values of QUORVALE_ variables can be secrets (tokens): only their names reach the header.
#include "logging/setup.hpp"

#include "base/ascii.hpp"
#include "base/panic.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "logfile/log_file.hpp"
#include "logfile/panic.hpp"
#include "logfile/slot.hpp"
#include "base/text.hpp"
#include "logging/file_sink.hpp"
#include "platform/executable.hpp"
#include "state/paths.hpp"

extern char** environ;

namespace quorvale::agent::logging {

namespace {

constexpr log::Logger kLog("quorvale_agent::logging");
// Also shown for a variable that is set but is not valid UTF-8.
constexpr std::string_view kUnset = "<unset>";
constexpr std::string_view kDisplayFailed = "<error display failed>";

// A header value as the file can hold it: valid UTF-8 on one line.
std::string header_value(std::string_view value) {
    std::string text = text::to_valid_utf8(value);
    // A line break inside a path or argument would look like the start of another header entry:
    // "a\nb" is written as "a b".
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Treats an unreadable value like a missing one, as the filter functions below do, so the header
// agrees with the level in force. A variable set to the empty string is not unset: its line ends
// after the colon.
std::string env_value_or_unset(const Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !text::is_valid_utf8(*value)) return std::string(kUnset);
    return header_value(*value);
}

std::string_view directive_level_name(log::Level level) {
    switch (level) {
        case log::Level::error: return "error";
        case log::Level::warn: return "warn";
        case log::Level::debug: return "debug";
        case log::Level::trace: return "trace";
        // A directive built here has no word for off, so it shares info. The switch has no
        // default, which lets a compiler point out a level added later.
        case log::Level::off:
        case log::Level::info: break;
    }
    return "info";
}

// One display text of the chain; nullopt when producing it failed.
std::optional<std::string> try_display(const ErrorBase& error) {
    // Building the text can itself throw. Catching everything here keeps a broken error object
    // from ending the report that is trying to describe it.
    try {
        return error.display();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

ProcessFacts process_facts(int argc, const char* const* argv) {
    ProcessFacts facts;
    // Index 0 is the program name and is skipped. A null entry becomes an empty string, because
    // constructing a std::string from a null pointer is undefined.
    for (int i = 1; i < argc; ++i) facts.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    if (auto exe = platform::current_executable()) {
        facts.exe = exe->string();
    } else {
        facts.exe = fmt::format("<unknown: {}>", exe.error().message());
    }
    // environ ends with a null entry, and the pointer itself may be null when the environment is
    // empty.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // "PATH=/bin" is cut to "PATH". An entry without '=' makes find return npos, so substr
        // keeps it whole.
        facts.env_names.emplace_back(text.substr(0, text.find('=')));
    }
    return facts;
}

void push_header_line(std::string& header, std::string_view key, std::string_view value) {
    header += "  ";
    header += key;
    header += ": ";
    header += value;
    header += '\n';
}

std::vector<std::string> prefixed_env_names(std::span<const std::string> names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (!name.starts_with(kEnvPrefix) || !text::is_valid_utf8(name)) continue;
        // Both logging variables have lines of their own, with their values.
        if (name == kFilterVariable || name == kLevelVariable) continue;
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring duplicates, so the sort has to come first. An environment
    // block can hold the same name twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The order of the pushes is the order of the lines in the log. Values that come from outside pass
// through header_value first, so each one stays on its own line.
std::string build_header(const ProcessFacts& facts, const std::filesystem::path& agent_data_dir,
                         const std::filesystem::path& engine_data_dir, const Environment& env) {
    std::string args;
    for (const auto& arg : facts.args) {
        if (!args.empty()) args += ' ';
        args += header_value(arg);
    }
    std::string header;
    push_header_line(header, "version", program::kAgentVersion);
    push_header_line(header, "exe", header_value(facts.exe));
    push_header_line(header, "args", args);
    push_header_line(header, "os/arch", fmt::format("{}/{}", kOsName, kArchName));
    push_header_line(header, "agent data dir", header_value(agent_data_dir.string()));
    push_header_line(header, "engine data dir", header_value(engine_data_dir.string()));
    push_header_line(header, fmt::format("env {}", kFilterVariable), env_value_or_unset(env, kFilterVariable));
    push_header_line(header, fmt::format("env {}", kLevelVariable), env_value_or_unset(env, kLevelVariable));
    for (const auto& name : prefixed_env_names(facts.env_names)) {
        // The fixed word stands in for the value, which may be a token.
        push_header_line(header, fmt::format("env {}", name), "<set>");
    }
    return header;
}

log::Level level_from_env(const Environment& env) {
    auto value = env.get(kLevelVariable);
    if (!value || !text::is_valid_utf8(*value)) return log::Level::info;
    // " WARNING " becomes "warning" and selects warn. Words not listed below, "off" and the empty
    // string among them, end at info.
    const std::string word = text::to_ascii_lower(text::trim_white_space(*value));
    if (word == "error") return log::Level::error;
    if (word == "warn" || word == "warning") return log::Level::warn;
    if (word == "debug") return log::Level::debug;
    if (word == "trace") return log::Level::trace;
    return log::Level::info;
}

std::string filter_directives(const Environment& env) {
    if (auto value = env.get(kFilterVariable);
        value && text::is_valid_utf8(*value) && !text::trim_white_space(*value).empty()) {
        // Blankness is judged on a trimmed view, but the value is handed on as it was set, spaces
        // included.
        return *value;
    }
    const log::Level level = level_from_env(env);
    // With own code at error, the usual "warn" base would let other code log more than the agent
    // itself, so a single "error" covers both.
    if (level == log::Level::error) return "error";
    std::string directives = "warn";
    // Level debug yields "warn,quorvale_agent=debug,quorvale_daemon=debug" and so on through
    // kOwnTargets. The leading "warn" has no target and so holds for the remaining code.
    for (const auto target : kOwnTargets) directives += fmt::format(",{}={}", target, directive_level_name(level));
    return directives;
}

std::string server_filter_directives(const Environment& env) {
    auto value = env.get(kFilterVariable);
    // Only an empty value falls back here. One made of spaces passes through, unlike in
    // filter_directives.
    if (!value || value->empty() || !text::is_valid_utf8(*value)) return "info";
    return std::move(*value);
}

void setup(const ProcessFacts& facts, const Environment& env) {
    auto agent_dir = state::paths::agent_data_dir(env);
    if (!agent_dir) {
        kLog.error("could not resolve agent log directory", {{"error", agent_dir.error()}});
        std::fprintf(stderr, "could not resolve agent log directory: %s\n",
                     logging::format_error_chain(agent_dir.error()).c_str());
        // Leaves before init, so neither the panic hook nor the filter is installed in this case.
        return;
    }
    init(*agent_dir, state::paths::default_engine_data_dir(env), facts, env);
}

// The order matters: the file must exist before the panic hook and the sink that write to it, and
// the facade is routed last. If the file cannot be opened, the later steps are skipped and the
// process carries on.
void init(const std::filesystem::path& agent_data_dir, const std::filesystem::path& engine_data_dir,
          const ProcessFacts& facts, const Environment& env) {
    const std::filesystem::path log_dir = agent_data_dir / state::paths::kLogsDir;
    std::string header = build_header(facts, agent_data_dir, engine_data_dir, env);

    // A second call keeps the file that is already installed. The directory it was given and the
    // header just built then have no effect on that file.
    if (logfile::installed_log_file() == nullptr) {
        auto opened = logfile::LogFile::open(log_dir, kLogStem, std::move(header));
        if (!opened) {
            kLog.error("could not initialize agent log file", {{"path", log_dir.string()}, {"error", opened.error()}});
            std::fprintf(stderr, "could not initialize agent log file at %s: %s\n", log_dir.c_str(),
                         logging::format_error_chain(opened.error()).c_str());
            return;
        }
        logfile::install_log_file(std::move(opened).value());
    }
    logfile::LogFile& file = *logfile::installed_log_file();

    logfile::install_panic_hook();
    // Exceptions escaping tasks are panics too: they get the same record, located where the
    // exception was thrown and with the backtrace taken there (not at this line, nor after unwinding).
    set_panic_reporter([](const std::exception_ptr& error) { return logfile::report_escaped_panic(error); });

    // One bad directive does not cost the others: it is skipped and named on standard error, since
    // the facade is not yet routed to the file. What could be parsed still becomes the filter.
    auto lenient = log::Filter::parse_lenient(filter_directives(env));
    for (const auto& skipped : lenient.skipped) {
        std::fprintf(stderr, "ignoring `%s`: %s\n", skipped.directive.c_str(), skipped.reason.c_str());
    }

    auto installed = log::install_default(std::make_shared<FileSink>(file), std::move(lenient.filter));
    if (!installed) {
        // The facade still feeds the subscriber that was there before, so this notice is written
        // to the file directly; otherwise agent.log might never mention why events are missing
        // from it.
        file.write_locked(logfile::LogLevel::warn,
                          "agent tracing subscriber was not installed; keeping existing subscriber: " +
                              installed.error().display());
        kLog.warn("keeping existing tracing subscriber", {{"error", installed.error()}});
    }
}

bool has_log_file() { return logfile::installed_log_file() != nullptr; }

void write_exit_report(const std::optional<Error>& error) {
    logfile::LogFile* file = logfile::installed_log_file();
    if (file == nullptr) return;
    // The error is written before the repeats are drained, and the draining happens after a
    // successful run too. Without it, counts of lines still held back would be lost at exit.
    if (error) file->write_locked(logfile::LogLevel::error, "agent exited with error: " + logging::format_error_chain(*error));
    file->drain_repeats();
}

// Walks from the outermost error to its root through source(). It relies on the chain ending in
// null, and it stops early at the first text that cannot be produced.
std::string format_error_chain(const ErrorBase& error) {
    std::string text;
    for (const ErrorBase* current = &error; current != nullptr; current = current->source()) {
        // The length before the separator is kept so that a failed text can take the separator
        // back. With "open failed" and a cause that throws, the text grows to "open failed: ", is
        // cut back to "open failed", and ends as "open failed: <error display failed>". If the
        // outermost error throws, only the marker remains.
        const std::size_t before = text.size();
        if (!text.empty()) text += ": ";
        auto display = try_display(*current);
        if (!display) {
            text.resize(before);
            text += text.empty() ? std::string(kDisplayFailed) : fmt::format(": {}", kDisplayFailed);
            break;
        }
        text += *display;
    }
    return text;
}

std::string format_error_chain(const Error& error) { return logging::format_error_chain(error.base()); }

}  // namespace quorvale::agent::logging
