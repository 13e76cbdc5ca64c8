// daemon_config.cpp: the daemon's configuration fields and the check of a proposed value.
// Number texts follow the daemon's own parsing: decimal only, an optional sign, no white space inside.
#include "protocol/daemon_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/read_error.hpp"
#include "protocol/server_url.hpp"
#include "base/text.hpp"

namespace quorvale::protocol {

namespace {

// Holds the fixed table of daemon settings and decides whether a proposed text may become the
// value of one of them. check_value finds the table entry by name, trims the text and lets the
// entry's kind choose the parser and the limits. A pass yields the text in one normal spelling, a
// failure yields a coded error with the field name. The parsers know nothing of fields and return
// plain detail texts, which check_value wraps. Nothing here is stored or changed, so the table is
// the only shared state and calls may come in any order.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Table entries keep a span over these arrays, not a copy, so the arrays must live as long as the
// table, which namespace scope gives them. A proposed value must equal one entry exactly, letter
// case included, and a refusal lists the entries in the order written here.
constexpr std::string_view kFileExistsChoices[] = {"rename", "overwrite", "skip", "ask"};
constexpr std::string_view kFileMissingChoices[] = {"keep", "delete"};
constexpr std::string_view kMseChoices[] = {"disabled", "enabled", "forced"};
constexpr std::string_view kTimeUnitChoices[] = {"minutes", "hours", "days"};
constexpr std::string_view kLimitOperatorChoices[] = {"or", "and"};
constexpr std::string_view kThenActionChoices[] = {"stop", "delete", "delete_files"};
constexpr std::string_view kProxyModeChoices[] = {"none", "system", "manual", "auto"};
constexpr std::string_view kProxyTypeChoices[] = {"http", "https", "socks4", "socks5"};

// The initializers are positional: name, kind, lowest, highest, minimum, choices, default. Zeros
// and an empty span fill the slots that the kind's branch in check_value does not read.
constexpr DaemonConfigField text_field(std::string_view name) { return {name, DaemonConfigKind::text, 0, 0, 0, {}, ""}; }
constexpr DaemonConfigField bool_field(std::string_view name, std::string_view fallback) {
    return {name, DaemonConfigKind::boolean, 0, 0, 0, {}, fallback};
}
// Both bounds are inclusive. The fallback is a text that nothing compares with the bounds, so keep
// the two in step by hand when either changes.
constexpr DaemonConfigField integer_field(std::string_view name, std::int64_t lowest, std::int64_t highest,
                                          std::string_view fallback) {
    return {name, DaemonConfigKind::integer, lowest, highest, 0, {}, fallback};
}
// Floating fields have a lower limit only; check_value adds the rule that the number must be
// finite.
constexpr DaemonConfigField float_field(std::string_view name, double minimum, std::string_view fallback) {
    return {name, DaemonConfigKind::floating, 0, 0, minimum, {}, fallback};
}
constexpr DaemonConfigField choice_field(std::string_view name, std::span<const std::string_view> choices,
                                         std::string_view fallback) {
    return {name, DaemonConfigKind::choice, 0, 0, 0, choices, fallback};
}
// The fallback is still served by field_default, although check_value refuses every proposal for
// such a field.
constexpr DaemonConfigField read_only_field(std::string_view name, std::string_view fallback) {
    return {name, DaemonConfigKind::read_only, 0, 0, 0, {}, fallback};
}

}  // namespace

// The size is part of the type: add or remove an entry and the 65 must change too. Too many
// entries fail to compile, but too few would compile and leave blank entries at the end. Names
// must stay unique, because find_field stops at the first match.
const std::array<DaemonConfigField, 65> DAEMON_CONFIG_FIELDS = {
    text_field("default_save_dir"),
    integer_field("default_segments", 0, 512, "0"),
    integer_field("auto_max_connections", 0, 128, "16"),
    bool_field("cdn_multi_enabled", "false"),
    integer_field("cdn_max_nodes", 0, 8, "0"),
    bool_field("multi_nic_enabled", "false"),
    integer_field("max_concurrent_tasks", 1, 1024, "5"),
    integer_field("speed_limit_bytes", 0, kI64Max, "0"),
    integer_field("upload_limit_bytes", 0, kI64Max, "0"),
    integer_field("max_auto_retries", -1, 20, "3"),
    integer_field("auto_retry_delay_secs", 0, 86400, "5"),
    bool_field("auto_resume_on_start", "false"),
    bool_field("use_server_time", "false"),
    bool_field("dedup_same_url", "false"),
    choice_field("file_exists_behavior", kFileExistsChoices, "rename"),
    choice_field("file_missing_action", kFileMissingChoices, "keep"),
    integer_field("completed_record_retention_days", 0, 3650, "0"),
    bool_field("idle_file_scan", "false"),
    text_field("global_user_agent"),
    text_field("default_queue_id"),
    read_only_field("domain_conn_caps", ""),
    bool_field("bt_enabled", "true"),
    bool_field("bt_enable_dht", "true"),
    bool_field("bt_enable_upnp", "true"),
    bool_field("bt_enable_utp", "true"),
    integer_field("bt_port_start", 1, 65535, "6881"),
    integer_field("bt_port_end", 1, 65535, "6891"),
    choice_field("bt_mse_mode", kMseChoices, "enabled"),
    text_field("bt_custom_trackers"),
    bool_field("bt_tracker_sub_enabled", "true"),
    text_field("bt_tracker_sub_urls"),
    read_only_field("bt_tracker_sub_cache", ""),
    read_only_field("bt_tracker_sub_updated_at", "0"),
    bool_field("bt_seed_enabled", "true"),
    bool_field("bt_auto_reseed", "true"),
    integer_field("bt_seed_max_active", 0, kI64Max, "0"),
    float_field("bt_seed_ratio_limit", 0, "0"),
    float_field("bt_seed_post_ratio_limit", 0, "0"),
    integer_field("bt_seed_time_limit_minutes", 0, kI64Max, "0"),
    choice_field("bt_seed_time_limit_unit", kTimeUnitChoices, "minutes"),
    integer_field("bt_seed_inactive_time_limit_minutes", 0, kI64Max, "0"),
    choice_field("bt_seed_inactive_time_limit_unit", kTimeUnitChoices, "minutes"),
    choice_field("bt_seed_limit_operator", kLimitOperatorChoices, "or"),
    choice_field("bt_seed_then_action", kThenActionChoices, "stop"),
    bool_field("ed2k_enable_kad", "true"),
    bool_field("ed2k_enable_upnp", "true"),
    integer_field("ed2k_listen_port", 0, 65535, "0"),
    text_field("ed2k_server_list"),
    bool_field("ed2k_server_sub_enabled", "true"),
    text_field("ed2k_server_sub_urls"),
    read_only_field("ed2k_server_sub_cache", ""),
    read_only_field("ed2k_server_sub_updated_at", "0"),
    text_field("ed2k_nodes_dat_url"),
    choice_field("proxy_mode", kProxyModeChoices, "none"),
    choice_field("proxy_type", kProxyTypeChoices, "http"),
    text_field("proxy_host"),
    text_field("proxy_port"),
    text_field("proxy_username"),
    text_field("proxy_password"),
    text_field("proxy_no_list"),
    text_field("webhook.endpoints"),
    text_field("component.ffmpeg.path"),
    text_field("component.ytdlp.path"),
    text_field("component_mirror_base"),
    integer_field("log_max_size_mb", 1, 1024, "10"),
};

namespace daemon_config {

namespace {

// The error of the daemon's own number parsing, by its standard text.
Result<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::size_t pos = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        pos = 1;
        // A sign alone has no digits; without this test the loop would not run and "-" would read
        // as 0.
        if (text.size() == 1) return Err(std::string("invalid digit found in string"));
    }
    // Digits accumulate towards the sign, so the most negative number fits; an overflow is
    // reported where it happens, before any later bad character.
    std::int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
        const int digit = c - '0';
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. With value
            // -922337203685477580 and digit 8 the limit is -922337203685477580, so the step is
            // allowed and gives the lowest 64-bit number; with digit 9 the limit becomes
            // -922337203685477579 and the text is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                return Err(std::string("number too small to fit in target type"));
            }
            value = value * 10 - digit;
        } else {
            // The mirror of the negative test: after 922337203685477580 a 7 still fits and gives
            // the highest 64-bit number, while an 8 lowers the limit to 922337203685477579 and is
            // refused.
            if (value > (kI64Max - digit) / 10) return Err(std::string("number too large to fit in target type"));
            value = value * 10 + digit;
        }
    }
    return value;
}


// The decimal order of magnitude of a checked literal with a non-zero digit: 1 for "1", 0 for
// "0.5", 4 for "12e2". Only its sign matters, so the exponent saturates.
long long decimal_magnitude(std::string_view literal) {
    const std::size_t exponent_at = literal.find_first_of("eE");
    // Without an exponent the position is npos, and substr then takes the whole literal.
    const std::string_view mantissa = literal.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view digits = literal.substr(exponent_at + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // The cap is applied after every digit, so the product never exceeds about ten billion and
        // cannot overflow however long the exponent is.
        for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    // A mantissa with no point is treated as if the point stood after its last digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        // The first non-zero digit sets the place. In "120" it lies 3 before the end, giving 3; in
        // "0.0005" the point is at 1 and the digit at 5, giving -3.
        const long long place = i < point ? static_cast<long long>(point - i) : -static_cast<long long>(i - point - 1);
        return place + exponent;
    }
    return 0;
}

// A decimal floating-point literal: [sign] (digits [. digits] | . digits) [e [sign] digits], or the
// words inf, infinity and nan in any letter case. Nothing else, no white space.
Result<double, std::string> parse_f64(std::string_view text) {
    if (text.empty()) return Err(std::string("cannot parse float from empty string"));
    const auto invalid = [] { return Err(std::string("invalid float literal")); };
    bool negative = false;
    std::string_view body = text;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // These words parse successfully here; it is check_value that refuses them, through its finite
    // test.
    if (text::equals_ignoring_ascii_case(body, "inf") || text::equals_ignoring_ascii_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (text::equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::size_t pos = 0;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." alone
    // does not.
    std::size_t mantissa_digits = 0;
    while (pos < body.size() && text::is_ascii_digit(body[pos])) ++pos, ++mantissa_digits;
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        while (pos < body.size() && text::is_ascii_digit(body[pos])) ++pos, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return invalid();
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
        const std::size_t exponent_start = pos;
        while (pos < body.size() && text::is_ascii_digit(body[pos])) ++pos;
        // An exponent mark needs at least one digit after its optional sign: "1e" and "1e+" are
        // refused.
        if (pos == exponent_start) return invalid();
    }
    if (pos != body.size()) return invalid();

    double value = 0;
    // The sign was cut off beforehand because from_chars accepts a leading minus but no leading
    // plus; it is put back in the return.
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // "1e400" has magnitude 401 and becomes infinity, which check_value then refuses; "1e-400" has
    // magnitude -399 and becomes zero, which passes a minimum of 0.
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone outside the range of a double: a huge literal is
        // infinite, a tiny one is zero, as the daemon reads them.
        value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return invalid();
    }
    return negative ? -value : value;
}

// Plain decimal notation with the fewest digits that read back the same: 1.5, 2, 1000.
std::string plain_decimal(double value) { return json_writer::plain_decimal(value); }

// The argument order, name then detail, must match the two placeholders in the invalid_value text
// of error_text.
DaemonConfigError invalid(std::string_view name, std::string detail) {
    return DaemonConfigError(DaemonConfigErrc::invalid_value, {std::string(name), std::move(detail)});
}

// Two fields have rules of their own, picked by name, so renaming one in the table without
// changing it here would silently drop its check. Other text fields pass as they are.
Result<std::string, DaemonConfigError> check_text(const DaemonConfigField& field, std::string_view text) {
    if (field.name == "global_user_agent") {
        for (char c : text) {
            // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count
            // as below 0x20; the cast keeps them acceptable. Tab is the one control character let
            // through.
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
                return Err(invalid(field.name, "must not contain control characters"));
            }
        }
    }
    if (field.name == "component_mirror_base") {
        auto url = sync::validate_server_url(text);
        if (!url) return Err(invalid(field.name, std::move(url).error()));
        // Returns the validator's result instead of the input, so whatever form it settles on is
        // the one the caller receives.
        return std::move(url).value();
    }
    return std::string(text);
}

}  // namespace

// Compares names exactly, one entry after another. The pointer refers into the constant table, so
// it stays valid and the caller must not free it; null means no such field.
const DaemonConfigField* find_field(std::string_view name) {
    for (const auto& field : DAEMON_CONFIG_FIELDS) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

// An unknown name and a field whose default is empty give the same empty view; use find_field
// where the difference matters.
std::string_view field_default(std::string_view name) {
    const DaemonConfigField* field = find_field(name);
    return field != nullptr ? field->default_value : std::string_view();
}

// Callers should keep the returned text and not the proposed one, as the two can differ: "1"
// becomes "true" for a boolean, and "+007" becomes "7" for an integer.
Result<std::string, DaemonConfigError> check_value(std::string_view name, std::string_view proposed) {
    const DaemonConfigField* field = find_field(name);
    if (field == nullptr) return Err(DaemonConfigError(DaemonConfigErrc::unknown_field, {std::string(name)}));
    // Comes before any parsing, so a read-only field reports read_only even when the proposed text
    // is malformed too.
    if (field->kind == DaemonConfigKind::read_only) {
        return Err(DaemonConfigError(DaemonConfigErrc::read_only, {std::string(name)}));
    }
    // The variable may share its name with the namespace because a lookup before :: ignores
    // variables.
    const std::string_view text = text::trim_white_space(proposed);
    switch (field->kind) {
        case DaemonConfigKind::boolean:
            if (text == "true" || text == "1") return std::string("true");
            if (text == "false" || text == "0") return std::string("false");
            return Err(invalid(name, "expected boolean, got " + read_text::quoted(text)));
        case DaemonConfigKind::integer: {
            auto number = parse_i64(text);
            if (!number) return Err(invalid(name, std::move(number).error()));
            if (*number < field->lowest || *number > field->highest) {
                return Err(invalid(name, fmt::format("must be between {} and {}", field->lowest, field->highest)));
            }
            return std::to_string(*number);
        }
        case DaemonConfigKind::floating: {
            auto number = parse_f64(text);
            if (!number) return Err(invalid(name, std::move(number).error()));
            // The finite test is needed beside the minimum: NaN compares false with everything,
            // and positive infinity is above any minimum, so both would otherwise pass.
            if (!std::isfinite(*number) || *number < field->minimum) {
                return Err(invalid(name, "must be a finite number >= " + plain_decimal(field->minimum)));
            }
            return plain_decimal(*number);
        }
        case DaemonConfigKind::choice:
            for (std::string_view choice : field->choices) {
                if (choice == text) return std::string(choice);
            }
            return Err(invalid(name, "must be one of " + fmt::format("{}", fmt::join(field->choices, ", "))));
        case DaemonConfigKind::text: return check_text(*field, text);
        case DaemonConfigKind::read_only: break;
    }
    // The early return above already handles read-only fields; this one gives the function a
    // result on the path that leaves the switch.
    return Err(DaemonConfigError(DaemonConfigErrc::read_only, {std::string(name)}));
}

}  // namespace daemon_config

}  // namespace quorvale::protocol
