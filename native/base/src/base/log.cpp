// log.cpp: the logging facade: structured events with a level, a target, a message and fields.
// The filter and sink are swapped under a lock, but writing happens outside it so a slow sink
// never blocks a swap for longer than one record.
#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "base/url_userinfo.hpp"

namespace quorvale::log {

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::off: return "OFF";
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "?";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a signed char could hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::string field_text(std::string_view value) { return std::string(value); }
// A null pointer is logged as empty text, since a std::string must not be built from null.
std::string field_text(const char* value) { return value ? std::string(value) : std::string(); }
std::string field_text(const std::string& value) { return value; }
std::string field_text(bool value) { return value ? "true" : "false"; }
// Logs the whole chain of causes, not just the outermost text.
std::string field_text(const Error& error) { return format_error_chain(error); }
std::string field_text(const ErrorBase& error) { return format_error_chain(error); }
std::string field_text(const std::error_code& code) { return code.message(); }

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A directive covers its own module and the modules below it.
bool covers(std::string_view directive, std::string_view target) {
    // A shared prefix is not enough: what follows must be nothing or "::". So "app" covers "app"
    // and "app::net", but not "apple".
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

class StderrSink final : public Sink {
public:
    // The line is built with its line break before the lock is taken, so the lock is held only for
    // a single fwrite and records sent through this sink do not mix within a line.
    void write(const Record& record) override {
        std::string line = format_line(record);
        line += '\n';
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

// The mutex guards the three members after it: readers take it shared, and whoever replaces the
// filter or sink takes it exclusively. Until something is installed, events from info up go to
// standard error.
struct Facade {
    std::shared_mutex mutex;
    Filter filter{Level::info};
    std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
    bool default_installed = false;
};

// Never destroyed: threads that live as long as the process (the clipboard watch, the icon worker)
// may still log while the exit handlers run, and must not find the filter and sink gone. Every
// sink writes each record straight through, so nothing is left to flush at exit.
Facade& facade() {
    static Facade* const instance = new Facade;
    return *instance;
}

}  // namespace

namespace {

// Applies one directive to the filter; the reason when it cannot be read.
std::optional<std::string> apply_directive(Filter& filter, std::string_view item) {
    // Without '=', the item is either a level name, which sets the default level, or else a module
    // path, so this branch never fails. With '=', both sides are checked before the filter is
    // touched, so a rejected directive leaves it unchanged.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
            filter.set_default(*level);
        } else {
            // A bare module path enables everything of that module.
            filter.set(std::string(item), Level::trace);
        }
        return std::nullopt;
    }
    const std::string_view target = trim(item.substr(0, eq));
    const std::string_view level_text = trim(item.substr(eq + 1));
    if (target.empty()) return std::string("missing target before `=`");
    auto level = parse_level(level_text);
    if (!level) return "unknown level `" + std::string(level_text) + "`";
    filter.set(std::string(target), *level);
    return std::nullopt;
}

// Calls `each` with every non-empty, trimmed item of a comma-separated list.
template <typename F>
void for_each_directive(std::string_view directives, F&& each) {
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view item = trim(directives.substr(0, comma));
        // After the last item the rest becomes empty, which ends the loop. In "warn,,a=debug" the
        // empty middle item is skipped without a call.
        directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
        if (!item.empty()) each(item);
    }
}

}  // namespace

// All or nothing: the first directive that cannot be read is the one reported, later ones are no
// longer applied, and the partly filled filter is dropped. Parsing starts from the error level,
// not from the constructor's default of info, so an empty list lets only errors through.
Result<Filter, Error> Filter::parse(std::string_view directives) {
    Filter filter(Level::error);
    std::optional<std::string> bad;
    for_each_directive(directives, [&](std::string_view item) {
        if (!bad && apply_directive(filter, item)) bad = std::string(item);
    });
    if (bad) return Err(Error::message("invalid log filter directive: " + *bad));
    return filter;
}

// Starts from the same error level as parse, but carries on after a bad directive and records it
// with its reason, in the order of the list.
Filter::Lenient Filter::parse_lenient(std::string_view directives) {
    Lenient result{Filter(Level::error), {}};
    for_each_directive(directives, [&](std::string_view item) {
        if (auto reason = apply_directive(result.filter, item)) {
            result.skipped.push_back({std::string(item), std::move(*reason)});
        }
    });
    return result;
}

// Keeps at most one entry per target, so the last setting wins: "app=info,app=debug" leaves app at
// debug. level_for relies on this, as two different directives of equal length can never both
// cover one target.
void Filter::set(std::string target, Level level) {
    for (auto& directive : directives_) {
        if (directive.target == target) {
            directive.level = level;
            return;
        }
    }
    directives_.push_back({std::move(target), level});
}

// The order of the directives does not matter, only their length. With "app::net=trace,app=warn",
// the target "app::net::tls" gets trace, "app::ui" gets warn, and "other" gets the default level.
Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (covers(directive.target, target) && (best == nullptr || directive.target.size() > best->target.size())) {
            best = &directive;
        }
    }
    return best ? best->level : default_level_;
}

bool Filter::enabled(Level level, std::string_view target) const {
    // The check for off is needed because off is 0 and would pass every comparison. A target set
    // to off in turn blocks everything, since even error is 1.
    return level != Level::off && level <= level_for(target);
}

void set_filter(Filter filter) {
    auto& f = facade();
    std::unique_lock lock(f.mutex);
    f.filter = std::move(filter);
}

void set_sink(std::shared_ptr<Sink> sink) {
    auto& f = facade();
    // A null sink is replaced here so that write can call the stored sink without checking it.
    if (!sink) sink = stderr_sink();
    std::unique_lock lock(f.mutex);
    // A write that has already copied the old sink still finishes on it, so the old sink may
    // receive a record shortly after this returns.
    f.sink = std::move(sink);
}

std::shared_ptr<Sink> stderr_sink() {
    static const std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
    return sink;
}

Result<void, Error> install_default(std::shared_ptr<Sink> sink, Filter filter) {
    auto& f = facade();
    std::unique_lock lock(f.mutex);
    // The flag is tested and set under the same exclusive lock, so of two threads calling at once
    // only one succeeds. set_sink and set_filter leave the flag alone, so using them first does
    // not make this call fail.
    if (f.default_installed) return Err(Error::message("a process-wide log sink has already been installed"));
    f.default_installed = true;
    f.sink = sink ? std::move(sink) : stderr_sink();
    f.filter = std::move(filter);
    return {};
}

// The answer holds only for the moment of the call, as the filter may be replaced right after it;
// write therefore checks again for itself.
bool enabled(Level level, std::string_view target) {
    auto& f = facade();
    std::shared_lock lock(f.mutex);
    return f.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::shared_ptr<Sink> sink;
    {
        auto& f = facade();
        std::shared_lock lock(f.mutex);
        if (!f.filter.enabled(level, target)) return;
        // The copied pointer keeps the sink alive after the lock is released, even if another
        // thread replaces it before the record is written.
        sink = f.sink;
    }
    // The record only borrows the caller's target, message and fields, so a sink that keeps a
    // record beyond its write call must copy the text.
    Record record{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                  std::chrono::system_clock::now()};
    sink->write(record);
}

std::string format_line(const Record& record) {
    std::string line(level_name(record.level));
    line += ' ';
    line += format_event(record);
    return line;
}

namespace {

void append_escaped_value(std::string& line, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : value) {
        if (!text::is_ascii_control(c)) {
            line += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            default:
                line += "\\u00";
                line += kHex[byte >> 4];
                line += kHex[byte & 0x0F];
                break;
        }
    }
}

}  // namespace

// Target, message and field names are added as given; only the values are changed. Each value is
// masked before it is escaped, so the masking sees the original text and not the added
// backslashes.
std::string format_event(const Record& record) {
    std::string line(record.target);
    line += ": ";
    line += record.message;
    for (const auto& field : record.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        // An address in a value (a refused redirect, a request that failed) never shows its password.
        append_escaped_value(line, text::mask_url_userinfo(field.value));
    }
    return line;
}

}  // namespace quorvale::log
