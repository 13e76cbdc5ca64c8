// records.cpp: GIDs, the status, file, URI and option objects, the option readers and the
// global option table.
#include "aria2/records.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace quorvale::api::aria2 {

namespace {

// A GID is made of the first 16 characters of a task id, hyphens not counted.
constexpr std::size_t kGidLength = 16;

// An optional sign and at least one decimal digit, nothing else; none when it does not fit.
template <typename Int>
std::optional<Int> signed_digits(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulated negatively so that the smallest value fits too.
    Int value = 0;
    for (char c : text) {
        const Int digit = static_cast<Int>(c - '0');
        // Tested before the multiplication, so the step below cannot overflow. For 32 bits and
        // digit 8 the bound is (-2147483648 + 8) / 10 = -214748364, so a value of -214748364
        // passes and becomes -2147483648. With digit 9 the bound truncates to -214748363 and the
        // same value is refused.
        if (value < (std::numeric_limits<Int>::min() + digit) / 10) return std::nullopt;
        value = static_cast<Int>(value * 10 - digit);
    }
    if (!negative) {
        // The smallest value has no positive counterpart: 2147483648 without a minus sign does not
        // fit 32 bits and gives none.
        if (value == std::numeric_limits<Int>::min()) return std::nullopt;
        value = static_cast<Int>(-value);
    }
    return value;
}

// Null stands for a missing member and for one of another type alike, so callers treat a number
// where text is expected as not sent. The pointer leads into the object and must not outlive it.
const json::string* string_member(const json::object& object, std::string_view name) {
    const json::value* found = object.if_contains(name);
    return found != nullptr ? found->if_string() : nullptr;
}

std::string_view view_of(const json::string& text) { return {text.data(), text.size()}; }

// Name and value of the header lines, cookie and referer taken out.
void read_header_lines(const json::value& lines, Aria2TaskOptions& options) {
    // The lines may come as one string or as an array, whose non-string elements are skipped. The
    // views borrow from the JSON value, so no text is copied before it is split.
    std::vector<std::string_view> texts;
    if (const auto* one = lines.if_string()) texts.push_back(view_of(*one));
    if (const auto* many = lines.if_array()) {
        for (const auto& line : *many) {
            if (const auto* text = line.if_string()) texts.push_back(view_of(*text));
        }
    }
    for (std::string_view line : texts) {
        // Only the first colon splits, so "X-Time: 10:30" gives X-Time and 10:30. A line without a
        // colon is skipped.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = text::trim_white_space(line.substr(0, colon));
        const std::string_view value = text::trim_white_space(line.substr(colon + 1));
        const std::string lower = text::to_ascii_lower(name);
        if (lower == "cookie") {
            // A later cookie line replaces an earlier one, whereas a referer line counts only
            // while the referer is still empty.
            options.cookie = std::string(value);
        } else if (lower == "referer") {
            if (options.referer.empty()) options.referer = std::string(value);
        } else {
            // Made on the first ordinary header, so headers stays unset when only cookie or
            // referer lines came.
            if (!options.headers) options.headers.emplace();
            (*options.headers)[std::string(name)] = std::string(value);
        }
    }
}

std::string path_join(std::string_view dir, std::string_view name) {
    // An absolute name ignores the folder. Otherwise exactly one slash is ensured: "/data" and
    // "/data/" both give "/data/a.bin" for a.bin.
    if (dir.empty() || name.starts_with('/')) return std::string(name);
    std::string out(dir);
    if (!out.ends_with('/')) out += '/';
    out.append(name);
    return out;
}

std::int64_t at_least_zero(std::int64_t speed) noexcept { return speed < 1 ? 0 : speed; }

// Each row ties an option name to a configuration key and to the function that checks its text and
// brings it into stored form. global_options_to_config walks these rows, so an option not listed
// here is ignored without an error.
constexpr Aria2GlobalOption kGlobalOptions[] = {
    {"dir", "default_save_dir", &normalise_text, ""},
    {"max-concurrent-downloads", "max_concurrent_tasks", &normalise_integer, "5"},
    {"max-overall-download-limit", "speed_limit_bytes", &normalise_unit_size, "0"},
    {"max-overall-upload-limit", "upload_limit_bytes", &normalise_unit_size, "0"},
    {"split", "default_segments", &normalise_integer, "5"},
    {"user-agent", "global_user_agent", &normalise_text, "aria2/1.37.0"},
    {"remote-time", "use_server_time", &normalise_boolean, "false"},
};

}  // namespace

// Neither length nor digits are checked, and unlike in gid_for_task nothing is cut: a full task id
// keeps all its characters and a short prefix stays short. task_matches_gid needs its gid in this
// form.
std::string normalise_gid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '-') out += text::ascii_lower(c);
    }
    return out;
}

// An id starting 1A2B3C4D-5E6F-7A8B gives 1a2b3c4d5e6f7a8b. A shorter id gives a shorter GID, as
// nothing is padded.
std::string gid_for_task(std::string_view task_id) {
    std::string out;
    out.reserve(kGidLength);
    for (char c : task_id) {
        if (out.size() == kGidLength) break;
        if (c != '-') out += text::ascii_lower(c);
    }
    return out;
}

// The gid must already be lower case and free of hyphens, as only the id is normalised here. It
// matches as a prefix: 1a2b fits 1A2B3C4D, and an empty gid fits every task. An id that ends
// before the gid does not match.
bool task_matches_gid(const protocol::TaskDto& task, std::string_view gid) {
    // Compared as the id is walked, so no normalised copy is made for every task.
    std::size_t matched = 0;
    for (char c : task.task_id) {
        if (matched == gid.size()) break;
        if (c == '-') continue;
        if (text::ascii_lower(c) != gid[matched]) return false;
        ++matched;
    }
    return matched == gid.size();
}

// Calling again from one past the returned position finds the next match, which lets a caller tell
// an ambiguous prefix from a unique one.
std::vector<protocol::TaskDto>::const_iterator next_task_with_gid_prefix(std::vector<protocol::TaskDto>::const_iterator from,
                                                                         std::vector<protocol::TaskDto>::const_iterator end,
                                                                         std::string_view gid) {
    for (; from != end; ++from) {
        if (task_matches_gid(*from, gid)) return from;
    }
    return end;
}

const std::string& session_id() {
    // Built on the first call and kept for the life of the process; C++ makes this initialisation
    // thread-safe. A UUID without hyphens has 32 digits, too few for 40, so two are joined and
    // cut.
    static const std::string id = [] {
        std::string both = Uuid::new_v4().simple() + Uuid::new_v4().simple();
        both.resize(40);
        return both;
    }();
    return id;
}

std::string_view status_word(std::int32_t status) noexcept {
    switch (status) {
        case 0: return "waiting";
        case 1: return "active";
        case 2: return "paused";
        case 3: return "complete";
        // Shown like status 1. Status 4 has no case of its own and reads "error", as does any
        // unknown number.
        case 5: return "active";
        default: return "error";
    }
}

// aria2 sends numbers as JSON strings, so the records below pass theirs through here.
std::string decimal(std::int64_t number) { return fmt::format("{}", number); }

json::object status_record(const protocol::TaskDto& task, std::int64_t download_speed, std::int64_t upload_speed) {
    json::object record;
    // Room for the twelve members that are always present and the two error members.
    record.reserve(14);
    record.emplace("gid", gid_for_task(task.task_id));
    record.emplace("status", status_word(task.status));
    record.emplace("totalLength", decimal(task.total_bytes));
    record.emplace("completedLength", decimal(task.downloaded_bytes));
    // Fixed, like connections, numPieces and pieceLength below: these zeros are not read from the
    // task.
    record.emplace("uploadLength", "0");
    record.emplace("downloadSpeed", decimal(at_least_zero(download_speed)));
    record.emplace("uploadSpeed", decimal(at_least_zero(upload_speed)));
    record.emplace("connections", "0");
    record.emplace("numPieces", "0");
    record.emplace("pieceLength", "0");
    record.emplace("dir", task.save_dir);
    json::array files;
    files.emplace_back(file_record(task));
    record.emplace("files", std::move(files));
    // Only 3 and 4 carry the error members, with code 0 for complete and 1 for failed. Another
    // number that status_word calls "error" gets neither.
    if (task.status == 3 || task.status == 4) {
        record.emplace("errorCode", task.status == 3 ? "0" : "1");
        record.emplace("errorMessage", task.error_message);
    }
    return record;
}

json::object file_record(const protocol::TaskDto& task) {
    json::object record;
    record.reserve(6);
    // A task is shown as a single file, so the index is fixed.
    record.emplace("index", "1");
    record.emplace("path", path_join(task.save_dir, task.file_name));
    record.emplace("length", decimal(task.total_bytes));
    record.emplace("completedLength", decimal(task.downloaded_bytes));
    record.emplace("selected", "true");
    record.emplace("uris", uri_list(task.url));
    return record;
}

json::array uri_list(std::string_view url) {
    json::array list;
    // A blank URL gives an empty list, not an entry with a blank uri.
    if (text::is_blank(url)) return list;
    json::object entry;
    entry.emplace("uri", url);
    entry.emplace("status", "used");
    list.emplace_back(std::move(entry));
    return list;
}

// Empty fields are left out, not sent as empty text. check-certificate appears only when TLS
// errors are ignored.
json::object task_option_record(const protocol::TaskDto& task) {
    json::object record;
    if (!task.save_dir.empty()) record.emplace("dir", task.save_dir);
    if (!task.file_name.empty()) record.emplace("out", task.file_name);
    if (!task.proxy_url.empty()) record.emplace("all-proxy", task.proxy_url);
    if (!task.checksum.empty()) record.emplace("checksum", task.checksum);
    if (task.ignore_tls_errors) record.emplace("check-certificate", "false");
    return record;
}

json::value filter_keys(json::value value, std::span<const std::string> keys) {
    const auto* object = value.if_object();
    // No keys means no filter, so the whole value comes back, as does a value that is not an
    // object. Otherwise the kept members follow the object's order, and keys it lacks are left out
    // silently.
    if (keys.empty() || object == nullptr) return value;
    json::object kept;
    for (const auto& member : *object) {
        for (const auto& key : keys) {
            if (member.key() == key) {
                kept.emplace(member.key(), member.value());
                break;
            }
        }
    }
    return kept;
}

// Never fails: a missing or non-array value gives an empty list, and elements that are not strings
// are dropped.
std::vector<std::string> string_list(const json::value* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& element : value->get_array()) {
        if (const auto* text = element.if_string()) out.emplace_back(view_of(*text));
    }
    return out;
}

std::string_view negative_num_message() noexcept {
    return "The integer parameter at 1 has invalid value: the value must be greater than or equal to 0.";
}

// Null means that no options were sent and yields the defaults. Only a gid member is refused;
// unknown names and values of the wrong type are passed over.
Result<Aria2TaskOptions, std::string> parse_task_options(const json::object* options) {
    Aria2TaskOptions out;
    if (options == nullptr) return out;
    if (options->contains("gid")) return Err(std::string("GID reservation is not supported"));
    const auto take = [&](std::string_view name, std::string& into) {
        if (const auto* text = string_member(*options, name)) into = std::string(view_of(*text));
    };
    take("out", out.out);
    take("dir", out.dir);
    take("referer", out.referer);
    // The first name present decides, even when its value is not a string: the proxy then stays
    // unset and the later names are not tried.
    for (std::string_view proxy : {"all-proxy", "http-proxy", "https-proxy"}) {
        if (options->contains(proxy)) {
            take(proxy, out.proxy);
            break;
        }
    }
    take("user-agent", out.user_agent);
    take("checksum", out.checksum);
    take("http-user", out.http_user);
    take("http-passwd", out.http_passwd);
    if (const auto* split = string_member(*options, "split")) {
        // Text that is no integer, or does not fit 32 bits, leaves split as it was.
        if (auto value = signed_digits<std::int32_t>(view_of(*split))) out.split = *value;
    }
    if (const auto* check = options->if_contains("check-certificate")) {
        // Both the text "false" and a JSON false turn checking off; any other value leaves it on.
        out.ignore_tls_errors = (check->is_string() && check->get_string() == "false") ||
                                (check->is_bool() && !check->get_bool());
    }
    if (const auto* pause = options->if_contains("pause")) {
        out.pause = (pause->is_string() && pause->get_string() == "true") || (pause->is_bool() && pause->get_bool());
    }
    // Has to follow the referer option above, because a header line may fill the referer only when
    // that option left it empty.
    if (const auto* lines = options->if_contains("header")) read_header_lines(*lines, out);
    return out;
}

std::span<const Aria2GlobalOption> global_option_table() noexcept { return kGlobalOptions; }

// Cannot fail; it returns a Result to fit the same table column as the other normalisers.
Result<std::string, std::string> normalise_text(std::string_view text) { return std::string(text); }

Result<std::string, std::string> normalise_integer(std::string_view text) {
    auto value = signed_digits<std::int64_t>(text::trim_white_space(text));
    if (!value) return Err(fmt::format("invalid integer: {}", text));
    // Printing the parsed number gives one stored form for different spellings: " +007 " becomes
    // "7".
    return decimal(*value);
}

Result<std::string, std::string> normalise_unit_size(std::string_view text) {
    const std::string_view trimmed = text::trim_white_space(text);
    if (trimmed.empty()) return Err(std::string("empty unit number"));
    std::int64_t unit = 1;
    std::string_view number = trimmed;
    // Suffixes are powers of 1024, so "2M" becomes 2 * 1048576 = 2097152. The rest is trimmed
    // again, so "2 M" works too, while a lone "K" leaves no digits and is refused.
    switch (trimmed.back()) {
        case 'K':
        case 'k': unit = std::int64_t{1} << 10; break;
        case 'M':
        case 'm': unit = std::int64_t{1} << 20; break;
        case 'G':
        case 'g': unit = std::int64_t{1} << 30; break;
        default: break;
    }
    if (unit != 1) number = text::trim_white_space(trimmed.substr(0, trimmed.size() - 1));
    auto value = signed_digits<std::int64_t>(number);
    if (!value) return Err(fmt::format("invalid unit number: {}", trimmed));
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // A product too large is held at the limit, and dividing first avoids the overflow. For K the
    // bound is 9007199254740991, so 9007199254740992K gives 9223372036854775807. A number that
    // does not fit 64 bits before scaling is an error instead.
    if (*value > kMax / unit) return decimal(kMax);
    if (*value < kMin / unit) return decimal(kMin);
    return decimal(*value * unit);
}

Result<std::string, std::string> normalise_boolean(std::string_view text) {
    const std::string_view trimmed = text::trim_white_space(text);
    // Only these two lower-case words pass; "True" and "1" are errors.
    if (trimmed == "true" || trimmed == "false") return std::string(trimmed);
    return Err(fmt::format("invalid boolean: {}", text));
}

// All or nothing: the first invalid value, in table order, returns an error and no pairs, so a
// caller never gets half a request. Options that are absent or not strings are skipped. The
// message quotes the text as sent and replaces the normaliser's own error.
Result<std::map<std::string, std::string>, std::string> global_options_to_config(const json::object& options) {
    std::map<std::string, std::string> pairs;
    for (const auto& row : kGlobalOptions) {
        const auto* text = string_member(options, row.option);
        if (text == nullptr) continue;
        auto normalised = row.normalise(view_of(*text));
        if (!normalised.ok()) return Err(fmt::format("The value {} is invalid for --{}.", view_of(*text), row.option));
        pairs.emplace(std::string(row.config_key), std::move(normalised).value());
    }
    return pairs;
}

}  // namespace quorvale::api::aria2
