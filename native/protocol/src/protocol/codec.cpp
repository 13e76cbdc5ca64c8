// codec.cpp: the error texts of the record readers and the parts of the codec that need no template.
// Every text here follows the templates of the record codec rules word for word.
#include "protocol/codec.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quorvale::protocol {

// Only a read of JSON text can yield a position, because `take_error` builds a bare error in the
// other modes. Those errors show the message alone, with no placeholder line or column.
std::string ReadError::display() const {
    if (!has_position()) return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Unlike `display`, the message is quoted and escaped by `debug_quoted`, and the position becomes
// labelled fields.
std::string ReadError::debug() const {
    if (!has_position()) return "Error(" + debug_quoted(message_) + ")";
    return fmt::format("Error({}, line: {}, column: {})", debug_quoted(message_), line_, column_);
}

namespace read_text {

// `nothing` is returned only for an empty list. Two names read "`a` or `b`", while three read "one
// of `a`, `b`, `c`", with no "or" before the last.
std::string one_of(std::span<const std::string_view> names, std::string_view nothing) {
    switch (names.size()) {
        case 0: return std::string(nothing);
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

std::string quoted(std::string_view text) { return debug_quoted(text); }

// The non-finite values are spelled out here, so `format_f64` is called with finite numbers only.
std::string floating(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    return fmt::format("floating point `{}`", json_writer::format_f64(value));
}

}  // namespace read_text

namespace {

// Reads only the view member that belongs to `kind`, since the others hold defaults or leftovers.
// Containers are named without their contents, which keeps the message short however large the
// value is.
std::string found_text(const NodeView& found) {
    switch (found.kind) {
        case NodeKind::null: return "null";
        case NodeKind::boolean: return found.b ? "boolean `true`" : "boolean `false`";
        case NodeKind::u64: return fmt::format("integer `{}`", found.u);
        case NodeKind::i64: return fmt::format("integer `{}`", found.i);
        case NodeKind::f64: return read_text::floating(found.d);
        case NodeKind::string: return "string " + read_text::quoted(found.s);
        case NodeKind::array: return "sequence";
        case NodeKind::object: return "map";
    }
    return "null";
}

std::string elements(std::size_t count) { return count == 1 ? "1 element" : fmt::format("{} elements", count); }

}  // namespace

// A parsed value has no place in a text, so `first` and `last` stay `kNoToken`. A non-negative
// int64 is classed as u64 by `kind_of` and goes through `u64_of`; the i64 case therefore sees
// negative numbers only. `view.s` points into the value's own string and must not outlive it.
NodeView view_of(const ValueNode& n) {
    NodeView view;
    view.kind = kind_of(n);
    switch (view.kind) {
        case NodeKind::boolean: view.b = n.v->get_bool(); break;
        case NodeKind::u64: view.u = u64_of(n); break;
        case NodeKind::i64: view.i = n.v->get_int64(); break;
        case NodeKind::f64: view.d = n.v->get_double(); break;
        case NodeKind::string: view.s = string_of(n); break;
        default: break;
    }
    return view;
}

NodeView view_of(const TapeNode& n) {
    const Token& t = n.token();
    NodeView view;
    view.kind = kind_of(n);
    view.b = t.flag;
    switch (view.kind) {
        case NodeKind::u64: view.u = t.u; break;
        case NodeKind::i64: view.i = t.i; break;
        case NodeKind::f64: view.d = t.d; break;
        case NodeKind::string: view.s = t.text(); break;
        default: break;
    }
    view.first = n.index;
    // For a container the range runs to its closing token: an array opening at token 4 and closing
    // at 9 gives `first` 4 and `last` 9. A scalar starts and ends at the same token.
    view.last = t.is_begin() ? t.end : n.index;
    return view;
}

// ---------------------------------------------------------------------------------------------
// ReadContext

bool ReadContext::fail(std::string message, std::uint32_t token, json_text::Anchor anchor) {
    message_ = std::move(message);
    token_ = token;
    anchor_ = anchor;
    // While a pin is set it replaces both the token and the anchor. Content set aside at token 5
    // and pinned to an enclosing end at token 12 reports its errors after token 12.
    if (pin_ != kNoToken) {
        token_ = pin_;
        anchor_ = json_text::Anchor::after;
    }
    return false;
}

// A wrong container is reported at its opening token, a wrong scalar after its token, because
// `found.first` is the opening token in one case and the whole value in the other.
bool ReadContext::fail_type(const NodeView& found, std::string_view expected, std::string_view name) {
    const bool container = found.kind == NodeKind::array || found.kind == NodeKind::object;
    return fail(fmt::format("invalid type: {}, expected {}{}", found_text(found), expected, name), found.first,
                container ? json_text::Anchor::at : json_text::Anchor::after);
}

bool ReadContext::fail_integer_range(const NodeView& found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found_text(found), expected), found.first,
                json_text::Anchor::after);
}

// The absence is known only once every member has been seen, so the error is placed at the
// object's end.
bool ReadContext::fail_missing(std::string_view name, std::uint32_t end_token) {
    return fail(fmt::format("missing field `{}`", name), end_token, json_text::Anchor::after);
}

// `key_token` is the key of the repeat, not of the first occurrence.
bool ReadContext::fail_duplicate(std::string_view name, std::uint32_t key_token) {
    return fail(fmt::format("duplicate field `{}`", name), key_token, json_text::Anchor::after_space);
}

bool ReadContext::fail_unknown_field(std::string_view name, std::span<const std::string_view> names,
                                     std::uint32_t key_token) {
    // The empty list has its own wording, so `one_of` always gets at least one name here and its
    // second argument is never used.
    std::string text = names.empty()
                           ? fmt::format("unknown field `{}`, there are no fields", name)
                           : fmt::format("unknown field `{}`, expected {}", name, read_text::one_of(names, ""));
    return fail(std::move(text), key_token, json_text::Anchor::after);
}

bool ReadContext::fail_unknown_variant(std::string_view tag, std::span<const std::string_view> tags,
                                       std::uint32_t token) {
    std::string text = tags.empty()
                           ? fmt::format("unknown variant `{}`, there are no variants", tag)
                           : fmt::format("unknown variant `{}`, expected {}", tag, read_text::one_of(tags, ""));
    return fail(std::move(text), token, json_text::Anchor::after);
}

// `count` is exclusive: with 3 variants the valid numbers are 0 to 2, and 3 fails with "0 <= i <
// 3".
bool ReadContext::fail_variant_index(std::uint64_t index, std::size_t count, std::uint32_t token) {
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count), token,
                json_text::Anchor::after);
}

bool ReadContext::fail_length(std::size_t length, std::uint32_t end_token, std::string_view expected,
                              std::string_view name, std::string_view suffix) {
    return fail(fmt::format("invalid length {}, expected {}{}{}", length, expected, name, suffix), end_token,
                json_text::Anchor::after);
}

bool ReadContext::fail_too_long(std::size_t length, std::size_t count, std::uint32_t end_token) {
    // Three elements for a record of two members give "expected fewer elements in array" for a
    // parsed value, but "expected 2 elements in sequence" for content and text.
    if (mode == ReadMode::value) return fail_length(length, end_token, "fewer elements in array");
    return fail_length(length, end_token, elements(count), " in sequence");
}

// `position` is the first required member that was not reached, which may exceed the number of
// elements given. With four members, one element given, member 1 defaulted and member 2 required,
// the reported length is 2.
bool ReadContext::fail_too_short(std::size_t position, std::string_view name, std::size_t count,
                                 std::uint32_t end_token) {
    return fail_length(position, end_token, "struct ", name, " with " + elements(count));
}

bool ReadContext::fail_message(std::string message, std::uint32_t token, json_text::Anchor anchor) {
    return fail(std::move(message), token, anchor);
}

// Records no message or token: the text of the failure is the tape's own `syntax_error`, which
// `take_error` returns when this flag is set.
bool ReadContext::fail_syntax() {
    syntax_ = true;
    return false;
}

// Moves the message out, so call it once, after a reader has returned false. A syntax error on the
// tape takes precedence over any recorded message.
ReadError ReadContext::take_error() {
    if (syntax_ && tape_ != nullptr && tape_->syntax_error) return *tape_->syntax_error;
    if (from_text_ && token_ != kNoToken) {
        return json_text::locate(text_, token_, anchor_, std::move(message_), tape_ != nullptr && tape_->elided);
    }
    return ReadError(std::move(message_));
}

// ---------------------------------------------------------------------------------------------
// Values and content taken whole

bool value_of(const TapeNode& n, json::value& out, ReadContext& ctx) {
    // Recursion is bounded because `each_element` and `each_member` count a level in `ctx` for
    // each container they enter.
    const Token& t = n.token();
    switch (t.kind) {
        case TokenKind::null: out = nullptr; return true;
        case TokenKind::boolean: out = t.flag; return true;
        case TokenKind::u64: out = t.u; return true;
        case TokenKind::i64: out = t.i; return true;
        case TokenKind::f64: out = t.d; return true;
        case TokenKind::string:
        case TokenKind::key: out = json::string(t.text()); return true;
        case TokenKind::array_begin: {
            json::array array;
            array.reserve(t.count);
            const bool ok = each_element(n, ctx, [&](const TapeNode& child) {
                return value_of(child, array.emplace_back(nullptr), ctx);
            });
            // The array is handed over even when an element failed, so `out` may be partial and
            // must be discarded on false.
            out = std::move(array);
            return ok;
        }
        case TokenKind::object_begin: {
            json::object object;
            object.reserve(t.count);
            const bool ok = each_member(n, ctx, [&](std::string_view key, std::uint32_t, const TapeNode& child) {
                json::value value;
                if (!value_of(child, value, ctx)) return false;
                // Assigning through the key keeps the first position and the last value of a
                // repeated name: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
                object[key] = std::move(value);
                return true;
            });
            out = std::move(object);
            return ok;
        }
        // An end token is not a value; meeting one where a value should start is treated as a
        // syntax error.
        case TokenKind::object_end:
        case TokenKind::array_end: break;
    }
    return ctx.fail_syntax();
}

bool nothing_elided(const TapeNode& n, ReadContext& ctx) {
    // Skips the scan for scalars and for tapes that elided nothing, so the usual read does not
    // walk every container again.
    if (!n.tape->elided || !n.token().is_begin()) return true;
    for (std::uint32_t i = n.index; i <= n.token().end; ++i) {
        if (n.tape->tokens[i].is_elided()) return ctx.fail_message("recursion limit exceeded", i, json_text::Anchor::peek);
    }
    return true;
}

bool content_of(const TapeNode& n, Content& out, ReadContext& ctx) {
    const Token& t = n.token();
    // Both checks come before the copy, so a failed call leaves `out` untouched. The cut-off check
    // runs first, which makes a syntax error win over an elided container.
    if (t.is_begin()) {
        // A value cut off by a syntax error ends in a flagged end token somewhere inside.
        for (std::uint32_t i = n.index; i <= t.end; ++i) {
            if (n.tape->tokens[i].is_end() && n.tape->tokens[i].flag) return ctx.fail_syntax();
        }
        if (!nothing_elided(n, ctx)) return false;
    }
    out = Content::copy_of(*n.tape, n.index);
    return true;
}

// JSON has no form for NaN or the infinities, so they become null. Floats take this route too.
json::value Codec<double>::to_value(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

float narrow_to_f32(double number) {
    // Round to nearest: from the midpoint between the largest float and 2^128 on, the result is
    // an infinity (the midpoint itself rounds to the even side, which is the infinity).
    constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    // The range is tested before the cast because converting a double beyond float's range is
    // undefined behaviour in C++. For example, 1e39 returns infinity here, while 3.4e38 reaches
    // the cast. NaN fails both comparisons and passes through the cast as NaN.
    if (number >= kOverflow) return std::numeric_limits<float>::infinity();
    if (number <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

json::value Codec<std::string>::to_value(const std::string& v) { return json::string(v); }

std::string capitalised(std::string_view text) {
    std::string out(text);
    // Only ASCII a to z is changed, independent of the locale; empty text and any other first byte
    // are returned as they are.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace quorvale::protocol
