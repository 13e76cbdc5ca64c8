// log.hpp: the logging facade: structured events with a level, a target, a message and fields.
// Events go to one process-wide sink (standard error until the log file takes over), filtered per target.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::log {

// Ordered from the most to the least severe; `off` lets nothing through.
enum class Level : unsigned char { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (and "OFF").
std::string_view level_name(Level level) noexcept;
// Reads "error", "warn" or "warning", "info", "debug", "trace" or "off", in any letter case.
std::optional<Level> parse_level(std::string_view text) noexcept;

std::string field_text(std::string_view value);
std::string field_text(const char* value);
std::string field_text(const std::string& value);
std::string field_text(bool value);
std::string field_text(const Error& error);
std::string field_text(const ErrorBase& error);
std::string field_text(const std::error_code& code);
template <typename T>
    requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
std::string field_text(T value) {
    return std::to_string(value);
}

// Field: one named value of an event, already turned into text.
struct Field {
    template <typename T>
    Field(std::string_view field_name, const T& field_value) : name(field_name), value(field_text(field_value)) {}

    std::string_view name;
    std::string value;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::chrono::system_clock::time_point time;
};

// Sink: where enabled events end up. Called from any thread.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Filter: the most verbose level let through per target. A directive names a module path and
// covers it and everything below it ("quorvale_agent" covers "quorvale_agent::gateway");
// the longest matching directive wins, else the default level applies.
class Filter {
public:
    explicit Filter(Level default_level = Level::info) : default_level_(default_level) {}

    // Reads directives such as "warn,quorvale_agent=debug,quorvale_agent::gateway=trace".
    static Result<Filter, Error> parse(std::string_view directives);

    // A directive that parse_lenient skipped, and why.
    struct Skipped {
        std::string directive;
        std::string reason;
    };
    struct Lenient;
    // Reads the same syntax, but skips a directive it cannot read instead of failing; the rest apply.
    static Lenient parse_lenient(std::string_view directives);

    void set_default(Level level) { default_level_ = level; }
    void set(std::string target, Level level);
    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_level_;
    std::vector<Directive> directives_;
};

struct Filter::Lenient {
    Filter filter;
    std::vector<Skipped> skipped;
};

// Replaces the process-wide filter.
void set_filter(Filter filter);
// Replaces the process-wide sink; a null sink restores standard error.
void set_sink(std::shared_ptr<Sink> sink);
// The sink that writes to standard error.
std::shared_ptr<Sink> stderr_sink();
// Installs the program's own sink and filter, once per process. A later call changes nothing and fails
// with "a process-wide log sink has already been installed". set_sink and set_filter (tests) still work.
Result<void, Error> install_default(std::shared_ptr<Sink> sink, Filter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Logger: the events of one module; the target is the module path ("quorvale_agent::runtime").
class Logger {
public:
    constexpr explicit Logger(std::string_view target) : target_(target) {}

    std::string_view target() const noexcept { return target_; }
    bool enabled(Level level) const { return log::enabled(level, target_); }

    void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
        write(Level::error, target_, message, fields);
    }
    void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
        write(Level::warn, target_, message, fields);
    }
    void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
        write(Level::info, target_, message, fields);
    }
    void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
        write(Level::debug, target_, message, fields);
    }
    void trace(std::string_view message, std::initializer_list<Field> fields = {}) const {
        write(Level::trace, target_, message, fields);
    }

private:
    std::string_view target_;
};

// The one-line text form: "<level> <target>: <message> name=value ...". Field values often carry
// what a client sent: every C0 control character and DEL in them is written as an escape (\n, \r,
// \t, else \u001b style), so no raw carriage return or terminal escape reaches a log or a
// terminal to forge or hide lines. Other bytes, UTF-8 included, stay as they are.
std::string format_line(const Record& record);
// The same without the level, for sinks that show the level themselves: "<target>: <message> name=value ...".
std::string format_event(const Record& record);

}  // namespace quorvale::log
