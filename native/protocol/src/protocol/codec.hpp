// codec.hpp: the generic JSON codec behind every record, enumeration and union of record.hpp.
// Include it in .cpp files only: it instantiates the readers and writers of what it is used on.
//
// Three reading paths share one reader per type, over two kinds of node:
// - a parsed value (json::value): one member per name, the last value given;
// - buffered content (a tape): every member pair kept, so a repeat is "duplicate field";
// - JSON text read straight into a record (a tape of the text): like content, and every error
//   ends with the line and column where reading stopped.
// Readers stop at the first error and keep nothing of what they read.
// How to declare a record, an enumeration or a union: see the top of record.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/json_writer.hpp"
#include "protocol/record.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {

// How a reader treats what it meets: only buffered content and text can hold a repeated member,
// and they report an over-long positional array against the record's member count.
enum class ReadMode : std::uint8_t { value, content, text };

enum class NodeKind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

// What an error message says about the value it concerns, and where that value lies in a text.
struct NodeView {
    NodeKind kind = NodeKind::null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    std::string_view s;
    std::uint32_t first = kNoToken;
    std::uint32_t last = kNoToken;
};

// The state of one read: its mode, the nesting of a text read, and the first failure.
class ReadContext {
public:
    ReadContext(ReadMode mode, std::string_view text = {}, const Tape* tape = nullptr)
        : mode(mode), text_(text), tape_(tape), from_text_(mode == ReadMode::text) {}

    ReadMode mode;
    // A management API request body is being read (DeepValues::skip_in_api_request): unions marked
    // `only_objects_in_requests` refuse their array form there.
    bool reads_request = false;

    // Each returns false, so that a reader can `return ctx.fail_...(...)`.
    bool fail_type(const NodeView& found, std::string_view expected, std::string_view name = {});
    bool fail_integer_range(const NodeView& found, std::string_view expected);
    bool fail_missing(std::string_view name, std::uint32_t end_token);
    bool fail_duplicate(std::string_view name, std::uint32_t key_token);
    bool fail_unknown_field(std::string_view name, std::span<const std::string_view> names, std::uint32_t key_token);
    bool fail_unknown_variant(std::string_view tag, std::span<const std::string_view> tags, std::uint32_t token);
    bool fail_variant_index(std::uint64_t index, std::size_t count, std::uint32_t token);
    // "invalid length <length>, expected <expected><name><suffix>"
    bool fail_length(std::size_t length, std::uint32_t end_token, std::string_view expected,
                     std::string_view name = {}, std::string_view suffix = {});
    // An over-long positional form of `count` members: the expectation depends on the mode.
    bool fail_too_long(std::size_t length, std::size_t count, std::uint32_t end_token);
    // "invalid length <i>, expected struct <name> with <count> elements"
    bool fail_too_short(std::size_t position, std::string_view name, std::size_t count, std::uint32_t end_token);
    bool fail_message(std::string message, std::uint32_t token, json_text::Anchor anchor);
    bool fail_syntax();

    // Every read limits how deep the reader descends, whatever the mode, so no reader recurses
    // past kMaxJsonDepth whatever it is handed. Values a reader skips are never descended into
    // (it steps over them by the tape's end index); the parsers that made the tape or the value
    // have already counted their levels.
    bool enter(std::uint32_t begin_token) {
        if (++depth_ > kMaxJsonDepth) return fail_message("recursion limit exceeded", begin_token, json_text::Anchor::peek);
        return true;
    }
    void leave() { --depth_; }

    // Content set aside and read later (a union's content before its tag) has no place in the
    // text of its own; errors inside it point after the enclosing value instead.
    std::uint32_t pin(std::uint32_t token) { return std::exchange(pin_, token); }
    void unpin(std::uint32_t previous) { pin_ = previous; }

    // Lists (at most two) that a read appends its elements to instead of replacing what they
    // hold: the rows of a table's page read straight onto those of the pages before it.
    void keep_lists(const void* first, const void* second = nullptr) { kept_ = {first, second}; }
    bool keeps(const void* list) const { return list == kept_[0] || list == kept_[1]; }

    ReadError take_error();

private:
    bool fail(std::string message, std::uint32_t token, json_text::Anchor anchor);

    std::string_view text_;
    const Tape* tape_;
    bool from_text_;
    int depth_ = 0;
    std::uint32_t pin_ = kNoToken;
    std::string message_;
    std::uint32_t token_ = kNoToken;
    json_text::Anchor anchor_ = json_text::Anchor::after;
    bool syntax_ = false;
    std::array<const void*, 2> kept_{};
};

// ---------------------------------------------------------------------------------------------
// Nodes

struct ValueNode {
    const json::value* v;
};

struct TapeNode {
    const Tape* tape;
    std::uint32_t index;
    const Token& token() const noexcept { return tape->tokens[index]; }
};

inline NodeKind kind_of(const ValueNode& n) {
    switch (n.v->kind()) {
        case json::kind::null: return NodeKind::null;
        case json::kind::bool_: return NodeKind::boolean;
        case json::kind::int64: return n.v->get_int64() >= 0 ? NodeKind::u64 : NodeKind::i64;
        case json::kind::uint64: return NodeKind::u64;
        case json::kind::double_: return NodeKind::f64;
        case json::kind::string: return NodeKind::string;
        case json::kind::array: return NodeKind::array;
        case json::kind::object: return NodeKind::object;
    }
    return NodeKind::null;
}

inline NodeKind kind_of(const TapeNode& n) {
    switch (n.token().kind) {
        case TokenKind::null: return NodeKind::null;
        case TokenKind::boolean: return NodeKind::boolean;
        case TokenKind::u64: return NodeKind::u64;
        case TokenKind::i64: return NodeKind::i64;
        case TokenKind::f64: return NodeKind::f64;
        case TokenKind::string:
        case TokenKind::key: return NodeKind::string;
        case TokenKind::array_begin: return NodeKind::array;
        case TokenKind::object_begin: return NodeKind::object;
        case TokenKind::object_end:
        case TokenKind::array_end: break;
    }
    return NodeKind::null;
}

inline bool bool_of(const ValueNode& n) { return n.v->get_bool(); }
inline bool bool_of(const TapeNode& n) { return n.token().flag; }
inline std::uint64_t u64_of(const ValueNode& n) {
    return n.v->is_uint64() ? n.v->get_uint64() : static_cast<std::uint64_t>(n.v->get_int64());
}
inline std::uint64_t u64_of(const TapeNode& n) { return n.token().u; }
inline std::int64_t i64_of(const ValueNode& n) { return n.v->get_int64(); }
inline std::int64_t i64_of(const TapeNode& n) { return n.token().i; }
inline double f64_of(const ValueNode& n) { return n.v->get_double(); }
inline double f64_of(const TapeNode& n) { return n.token().d; }
inline std::string_view string_of(const ValueNode& n) {
    const auto& s = n.v->get_string();
    return {s.data(), s.size()};
}
inline std::string_view string_of(const TapeNode& n) { return n.token().text(); }

inline std::uint32_t end_token(const ValueNode&) { return kNoToken; }
inline std::uint32_t end_token(const TapeNode& n) { return n.token().is_begin() ? n.token().end : n.index; }

// Room to reserve for a list: its length where known, never more than 1 MiB of elements.
inline constexpr std::size_t kListRoomAhead = std::size_t{1} << 20;
// The elements a list of `length` elements of `element_size` bytes makes room for before it is
// read: all of them while they fit in kListRoomAhead, else as many as fit (at least one).
constexpr std::size_t list_room_ahead(std::size_t length, std::size_t element_size) {
    return std::min(length, std::max<std::size_t>(1, kListRoomAhead / element_size));
}
inline std::size_t length_hint(const ValueNode& n) { return n.v->get_array().size(); }
inline std::size_t length_hint(const TapeNode& n) { return n.token().count; }

NodeView view_of(const ValueNode& n);
NodeView view_of(const TapeNode& n);

// Calls f(key, key_token, child) for each member in order until f returns false.
template <typename F>
bool each_member(const ValueNode& n, ReadContext& ctx, F&& f) {
    if (!ctx.enter(kNoToken)) return false;
    for (const auto& member : n.v->get_object()) {
        if (!f(std::string_view(member.key().data(), member.key().size()), kNoToken, ValueNode{&member.value()})) {
            return false;
        }
    }
    ctx.leave();
    return true;
}

template <typename F>
bool each_member(const TapeNode& n, ReadContext& ctx, F&& f) {
    if (!ctx.enter(n.index)) return false;
    const auto& tokens = n.tape->tokens;
    for (std::uint32_t i = n.index + 1;;) {
        const Token& key = tokens[i];
        if (key.is_end()) {
            if (key.flag) return ctx.fail_syntax();
            break;
        }
        if (tokens[i + 1].is_end()) return ctx.fail_syntax();
        if (!f(key.text(), i, TapeNode{n.tape, i + 1})) return false;
        i = n.tape->next(i + 1);
    }
    ctx.leave();
    return true;
}

// Calls f(child) for each element in order until f returns false.
template <typename F>
bool each_element(const ValueNode& n, ReadContext& ctx, F&& f) {
    if (!ctx.enter(kNoToken)) return false;
    for (const auto& element : n.v->get_array()) {
        if (!f(ValueNode{&element})) return false;
    }
    ctx.leave();
    return true;
}

template <typename F>
bool each_element(const TapeNode& n, ReadContext& ctx, F&& f) {
    if (!ctx.enter(n.index)) return false;
    const auto& tokens = n.tape->tokens;
    for (std::uint32_t i = n.index + 1;;) {
        const Token& t = tokens[i];
        if (t.is_end()) {
            if (t.flag) return ctx.fail_syntax();
            break;
        }
        if (!f(TapeNode{n.tape, i})) return false;
        i = n.tape->next(i);
    }
    ctx.leave();
    return true;
}

// The value at a node as a parsed JSON value, or as content of its own.
bool value_of(const TapeNode& n, json::value& out, ReadContext& ctx);
bool content_of(const TapeNode& n, Content& out, ReadContext& ctx);

// A value taken whole holds everything inside it, so a container kept only as too deep fails it
// with "recursion limit exceeded" wherever it lies, as descending to it would.
bool nothing_elided(const TapeNode& n, ReadContext& ctx);
inline bool nothing_elided(const ValueNode&, ReadContext&) { return true; }

// ---------------------------------------------------------------------------------------------
// Name lookup, built at compile time for each record, enumeration and union

constexpr std::uint32_t name_hash(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

template <std::size_t N>
struct NameIndex {
    static constexpr std::size_t kSlots = std::bit_ceil(N * 2 < 4 ? std::size_t{4} : N * 2);

    constexpr explicit NameIndex(const std::array<std::string_view, N>& list) : names(list) {
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t h = name_hash(names[i]) & (kSlots - 1);
            while (slots[h] != 0) {
                if (names[slots[h] - 1] == names[i]) throw "the same JSON name is declared twice";
                h = (h + 1) & (kSlots - 1);
            }
            slots[h] = static_cast<std::uint16_t>(i + 1);
        }
    }

    constexpr int find(std::string_view key) const {
        std::size_t h = name_hash(key) & (kSlots - 1);
        while (slots[h] != 0) {
            if (names[slots[h] - 1] == key) return slots[h] - 1;
            h = (h + 1) & (kSlots - 1);
        }
        return -1;
    }

    std::array<std::string_view, N> names;
    std::array<std::uint16_t, kSlots> slots{};
};

// ---------------------------------------------------------------------------------------------
// Codec: one specialisation per kind of member. Each gives
//   template <typename Node> static bool read(const Node&, T&, ReadContext&);
//   static void write(std::string& out, const T&);
//   static json::value to_value(const T&);

template <typename T, typename = void>
struct Codec;

template <typename T>
concept RecordType = requires { T::json_record(); };
template <typename T>
concept UnionType = requires { T::json_union(); };
template <typename T>
concept EnumType = std::is_enum_v<T> && requires(T value) { json_enum(value); };
template <typename T>
concept UnitAlternative = requires {
    { T::json_unit } -> std::convertible_to<bool>;
};
// A record whose members are not declared yet: any object or array, carried as a JSON value.
template <typename T>
concept OpaqueType = requires(T t) {
    { T::json_opaque } -> std::convertible_to<std::string_view>;
    { t.value } -> std::convertible_to<const json::value&>;
};

template <>
struct Codec<bool> {
    template <typename Node>
    static bool read(const Node& n, bool& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::boolean) return ctx.fail_type(view_of(n), "a boolean");
        out = bool_of(n);
        return true;
    }
    static void write(std::string& out, bool v) { json_writer::boolean(out, v); }
    static json::value to_value(bool v) { return v; }
};

template <typename I>
constexpr std::string_view integer_width() {
    constexpr bool is_signed = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return is_signed ? "i8" : "u8";
        case 2: return is_signed ? "i16" : "u16";
        case 4: return is_signed ? "i32" : "u32";
        default: return is_signed ? "i64" : "u64";
    }
}

template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static constexpr std::string_view kWidth = integer_width<I>();

    template <typename Node>
    static bool read(const Node& n, I& out, ReadContext& ctx) {
        switch (kind_of(n)) {
            case NodeKind::u64: {
                const std::uint64_t u = u64_of(n);
                if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                    return ctx.fail_integer_range(view_of(n), kWidth);
                }
                out = static_cast<I>(u);
                return true;
            }
            case NodeKind::i64: {
                const std::int64_t i = i64_of(n);
                if constexpr (std::is_unsigned_v<I>) {
                    return ctx.fail_integer_range(view_of(n), kWidth);
                } else {
                    if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                        return ctx.fail_integer_range(view_of(n), kWidth);
                    }
                    out = static_cast<I>(i);
                    return true;
                }
            }
            default: return ctx.fail_type(view_of(n), kWidth);
        }
    }
    static void write(std::string& out, I v) {
        if constexpr (std::is_signed_v<I>) json_writer::i64(out, v);
        else json_writer::u64(out, v);
    }
    // Non-negative numbers are of the unsigned kind, as a parsed value holds them.
    static json::value to_value(I v) {
        if constexpr (std::is_signed_v<I>) {
            if (v < 0) return static_cast<std::int64_t>(v);
        }
        return static_cast<std::uint64_t>(v);
    }
};

template <>
struct Codec<double> {
    template <typename Node>
    static bool read(const Node& n, double& out, ReadContext& ctx) {
        switch (kind_of(n)) {
            case NodeKind::u64: out = static_cast<double>(u64_of(n)); return true;
            case NodeKind::i64: out = static_cast<double>(i64_of(n)); return true;
            case NodeKind::f64: out = f64_of(n); return true;
            default: return ctx.fail_type(view_of(n), "f64");
        }
    }
    static void write(std::string& out, double v) { json_writer::f64(out, v); }
    static json::value to_value(double v);
};

// Any JSON number narrowed to 32 bits, as the peers that declare such members do: a magnitude
// beyond the 32-bit range becomes an infinity, which is written as null.
float narrow_to_f32(double number);

template <>
struct Codec<float> {
    template <typename Node>
    static bool read(const Node& n, float& out, ReadContext& ctx) {
        switch (kind_of(n)) {
            case NodeKind::u64: out = narrow_to_f32(static_cast<double>(u64_of(n))); return true;
            case NodeKind::i64: out = narrow_to_f32(static_cast<double>(i64_of(n))); return true;
            case NodeKind::f64: out = narrow_to_f32(f64_of(n)); return true;
            default: return ctx.fail_type(view_of(n), "f32");
        }
    }
    static void write(std::string& out, float v) { json_writer::f32(out, v); }
    // Widened: the value's later text shows the 64-bit digits of the same number.
    static json::value to_value(float v) { return Codec<double>::to_value(static_cast<double>(v)); }
};

template <>
struct Codec<std::string> {
    template <typename Node>
    static bool read(const Node& n, std::string& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::string) return ctx.fail_type(view_of(n), "a string");
        out.assign(string_of(n));
        return true;
    }
    static void write(std::string& out, const std::string& v) { json_writer::string(out, v); }
    static json::value to_value(const std::string& v);
};

template <>
struct Codec<json::value> {
    static bool read(const ValueNode& n, json::value& out, ReadContext&) {
        out = *n.v;
        return true;
    }
    static bool read(const TapeNode& n, json::value& out, ReadContext& ctx) { return value_of(n, out, ctx); }
    static void write(std::string& out, const json::value& v) { json_writer::value(out, v); }
    static json::value to_value(const json::value& v) { return v; }
};

// A JSON object carried as it came, members in their order; a repeated name keeps its first
// position and its last value, on every path.
template <>
struct Codec<json::object> {
    static bool read(const ValueNode& n, json::object& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::object) return ctx.fail_type(view_of(n), "a map");
        out = n.v->get_object();
        return true;
    }
    static bool read(const TapeNode& n, json::object& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::object) return ctx.fail_type(view_of(n), "a map");
        json::value value;
        if (!value_of(n, value, ctx)) return false;
        out = std::move(value.get_object());
        return true;
    }
    static void write(std::string& out, const json::object& v) { json_writer::object(out, v); }
    static json::value to_value(const json::object& v) { return v; }
};

template <>
struct Codec<Content> {
    static bool read(const ValueNode& n, Content& out, ReadContext&) {
        out = Content::from_value(*n.v);
        return true;
    }
    static bool read(const TapeNode& n, Content& out, ReadContext& ctx) { return content_of(n, out, ctx); }
    static void write(std::string& out, const Content& v) { v.write_json(out); }
    static json::value to_value(const Content& v) { return v.to_value(); }
};

template <typename T>
struct Codec<std::optional<T>> {
    template <typename Node>
    static bool read(const Node& n, std::optional<T>& out, ReadContext& ctx) {
        if (kind_of(n) == NodeKind::null) {
            out.reset();
            return true;
        }
        return Codec<T>::read(n, out.emplace(), ctx);
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::write(out, *v);
        else json_writer::null(out);
    }
    static json::value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : json::value(nullptr); }
};

template <typename T>
struct Codec<Box<T>> {
    template <typename Node>
    static bool read(const Node& n, Box<T>& out, ReadContext& ctx) {
        return Codec<T>::read(n, *out, ctx);
    }
    static void write(std::string& out, const Box<T>& v) { Codec<T>::write(out, *v); }
    static json::value to_value(const Box<T>& v) { return Codec<T>::to_value(*v); }
};

template <typename T>
struct Codec<std::vector<T>> {
    template <typename Node>
    static bool read(const Node& n, std::vector<T>& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::array) return ctx.fail_type(view_of(n), "a sequence");
        // The element count is known from the text, but a short text of tiny elements can stand for
        // large records: room for at most 1 MiB of them is made ahead, the rest as they are read.
        const auto ahead = list_room_ahead(length_hint(n), sizeof(T));
        if (ctx.keeps(&out)) {
            // Growing at least twofold, so that pages read onto one list move its rows only a few times.
            if (out.size() + ahead > out.capacity()) out.reserve(std::max(out.size() + ahead, 2 * out.size()));
        } else {
            out.clear();
            out.reserve(ahead);
        }
        return each_element(n, ctx, [&](const Node& child) { return Codec<T>::read(child, out.emplace_back(), ctx); });
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            Codec<T>::write(out, v[i]);
        }
        out.push_back(']');
    }
    static json::value to_value(const std::vector<T>& v) {
        json::array array;
        array.reserve(v.size());
        for (const auto& element : v) array.push_back(Codec<T>::to_value(element));
        return array;
    }
};

// A map keyed by text, written in ascending byte order of its keys.
template <typename T>
struct Codec<std::map<std::string, T>> {
    template <typename Node>
    static bool read(const Node& n, std::map<std::string, T>& out, ReadContext& ctx) {
        if (kind_of(n) != NodeKind::object) return ctx.fail_type(view_of(n), "a map");
        out.clear();
        return each_member(n, ctx, [&](std::string_view key, std::uint32_t, const Node& child) {
            T value{};
            if (!Codec<T>::read(child, value, ctx)) return false;
            out.insert_or_assign(std::string(key), std::move(value));
            return true;
        });
    }
    static void write(std::string& out, const std::map<std::string, T>& v) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out.push_back(',');
            first = false;
            json_writer::string(out, key);
            out.push_back(':');
            Codec<T>::write(out, value);
        }
        out.push_back('}');
    }
    static json::value to_value(const std::map<std::string, T>& v) {
        json::object object;
        object.reserve(v.size());
        for (const auto& [key, value] : v) object.emplace(key, Codec<T>::to_value(value));
        return object;
    }
};

template <typename T>
concept CustomType = requires { T::json_custom; };

template <CustomType T>
struct Codec<T> {
    static bool read(const ValueNode& n, T& out, ReadContext& ctx) { return T::json_read(n, out, ctx); }
    static bool read(const TapeNode& n, T& out, ReadContext& ctx) { return T::json_read(n, out, ctx); }
    static void write(std::string& out, const T& v) { T::json_write(out, v); }
    static json::value to_value(const T& v) { return T::json_to_value(v); }
};

template <OpaqueType T>
struct Codec<T> {
    template <typename Node>
    static bool read(const Node& n, T& out, ReadContext& ctx) {
        const NodeKind kind = kind_of(n);
        if (kind != NodeKind::object && kind != NodeKind::array) return ctx.fail_type(view_of(n), T::json_opaque);
        return Codec<json::value>::read(n, out.value, ctx);
    }
    static void write(std::string& out, const T& v) { json_writer::value(out, v.value); }
    static json::value to_value(const T& v) { return v.value; }
};

// ---------------------------------------------------------------------------------------------
// Records

template <typename T>
inline constexpr auto kRecord = T::json_record();

template <typename T>
inline constexpr std::size_t kMemberCount = std::tuple_size_v<decltype(kRecord<T>.members)>;

template <typename V>
struct is_optional : std::false_type {};
template <typename V>
struct is_optional<std::optional<V>> : std::true_type {};

template <typename T>
struct RecordInfo {
    static constexpr std::size_t N = kMemberCount<T>;

    static constexpr NameIndex<N> index = [] {
        std::array<std::string_view, N> names{};
        std::apply([&](const auto&... m) {
            std::size_t i = 0;
            ((names[i++] = m.name), ...);
        }, kRecord<T>.members);
        return NameIndex<N>(names);
    }();

    // A member that an object must hold: neither optional nor defaulted.
    static constexpr std::array<bool, N> required_in_object = [] {
        std::array<bool, N> flags{};
        std::apply([&](const auto&... m) {
            std::size_t i = 0;
            ((flags[i++] = !m.rule.defaulted &&
                           !is_optional<typename std::remove_cvref_t<decltype(m)>::value_type>::value),
             ...);
        }, kRecord<T>.members);
        return flags;
    }();

    // A member that a positional array read on `path` must reach: everything without a default
    // that the record does not let end early on that path.
    static constexpr std::array<bool, N> required_in_array_on(std::uint8_t path) {
        std::array<bool, N> flags{};
        std::apply([&](const auto&... m) {
            std::size_t i = 0;
            ((flags[i++] = !m.rule.defaulted && (m.rule.may_end_before_on & path) == 0), ...);
        }, kRecord<T>.members);
        return flags;
    }
    static constexpr std::array<std::array<bool, N>, 3> required_in_array = {
        required_in_array_on(value_path), required_in_array_on(content_path), required_in_array_on(text_path)};
};

template <typename T, typename Node, std::size_t I>
bool read_member(const Node& node, T& out, ReadContext& ctx) {
    constexpr const auto& member = std::get<I>(kRecord<T>.members);
    using V = typename std::remove_cvref_t<decltype(member)>::value_type;
    return Codec<V>::read(node, out.*(member.ptr), ctx);
}

template <typename T, typename Node, std::size_t... I>
constexpr auto make_member_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, T&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_member<T, Node, I>...};
}

template <typename T, typename Node>
inline constexpr auto kMemberReaders = make_member_readers<T, Node>(std::make_index_sequence<kMemberCount<T>>{});

// Object form. `ignored` is an internal union tag that the variant's own table does not hold.
template <typename T, typename Node>
bool read_record_object(const Node& node, T& out, ReadContext& ctx, std::string_view ignored) {
    using Info = RecordInfo<T>;
    std::array<bool, Info::N> seen{};
    const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t key_token, const Node& child) {
        const int index = Info::index.find(key);
        if (index < 0) {
            if (!kRecord<T>.strict || (!ignored.empty() && key == ignored)) return true;
            return ctx.fail_unknown_field(key, Info::index.names, key_token);
        }
        if (seen[static_cast<std::size_t>(index)]) return ctx.fail_duplicate(key, key_token);
        seen[static_cast<std::size_t>(index)] = true;
        return kMemberReaders<T, Node>[static_cast<std::size_t>(index)](child, out, ctx);
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < Info::N; ++i) {
        if (!seen[i] && Info::required_in_object[i]) return ctx.fail_missing(Info::index.names[i], end_token(node));
    }
    return true;
}

// Positional form: element i is member i; `skip` leading elements belong to an enclosing union.
template <typename T, typename Node>
bool read_record_array(const Node& node, T& out, ReadContext& ctx, std::size_t skip) {
    using Info = RecordInfo<T>;
    std::size_t position = 0;
    const bool ok = each_element(node, ctx, [&](const Node& child) {
        const std::size_t i = position++;
        if (i < skip || i - skip >= Info::N) return true;
        return kMemberReaders<T, Node>[i - skip](child, out, ctx);
    });
    if (!ok) return false;
    const std::size_t given = position > skip ? position - skip : 0;
    if (given > Info::N) {
        if (kRecord<T>.long_arrays_as_values) return ctx.fail_length(given, end_token(node), "fewer elements in array");
        return ctx.fail_too_long(given, Info::N, end_token(node));
    }
    for (std::size_t i = given; i < Info::N; ++i) {
        if (Info::required_in_array[static_cast<std::size_t>(ctx.mode)][i]) {
            return ctx.fail_too_short(i, kRecord<T>.name, Info::N, end_token(node));
        }
    }
    return true;
}

template <typename T, typename Node>
bool read_record(const Node& node, T& out, ReadContext& ctx, std::size_t skip = 0, std::string_view ignored = {}) {
    switch (kind_of(node)) {
        case NodeKind::object: return read_record_object(node, out, ctx, ignored);
        case NodeKind::array:
            if (kRecord<T>.objects_only) break;
            return read_record_array(node, out, ctx, skip);
        default: break;
    }
    return ctx.fail_type(view_of(node), "struct ", kRecord<T>.name);
}

template <typename T>
const T& default_record() {
    static const T instance{};
    return instance;
}

// `R` is `T` or a base of it whose member table `T` takes over.
template <typename T, typename R, typename V>
bool should_write(const T& record, const Member<R, V>& member) {
    const V& value = record.*(member.ptr);
    if constexpr (is_optional<V>::value) {
        if (!value) return member.rule.null_if_absent;
    }
    if (member.rule.omit_default) return !(value == default_record<T>().*(member.ptr));
    return true;
}

// Writes the members of `record` into an object already opened; `first` when it has none yet.
template <typename T>
void write_record_members(std::string& out, const T& record, bool first) {
    std::apply([&](const auto&... member) {
        auto one = [&](const auto& m) {
            if (!should_write(record, m)) return;
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            out.append(m.name);
            out.append("\":");
            using V = typename std::remove_cvref_t<decltype(m)>::value_type;
            Codec<V>::write(out, record.*(m.ptr));
        };
        (one(member), ...);
    }, kRecord<T>.members);
}

// How many members the value form of `record` holds: those its omission rules leave in.
template <typename T>
std::size_t written_member_count(const T& record) {
    std::size_t count = 0;
    std::apply([&](const auto&... member) { ((count += should_write(record, member) ? 1 : 0), ...); }, kRecord<T>.members);
    return count;
}

template <typename T>
void record_members_to_value(json::object& object, const T& record) {
    std::apply([&](const auto&... member) {
        auto one = [&](const auto& m) {
            if (!should_write(record, m)) return;
            using V = typename std::remove_cvref_t<decltype(m)>::value_type;
            object.emplace(m.name, Codec<V>::to_value(record.*(m.ptr)));
        };
        (one(member), ...);
    }, kRecord<T>.members);
}

template <RecordType T>
struct Codec<T> {
    template <typename Node>
    static bool read(const Node& n, T& out, ReadContext& ctx) {
        return read_record(n, out, ctx);
    }
    static void write(std::string& out, const T& v) {
        out.push_back('{');
        write_record_members(out, v, true);
        out.push_back('}');
    }
    static json::value to_value(const T& v) {
        json::object object;
        object.reserve(written_member_count(v));
        record_members_to_value(object, v);
        return object;
    }
};

// ---------------------------------------------------------------------------------------------
// Tags: the name of a variant or of an enumeration value

// Reads `node` in the content mode (as set-aside content is read), errors pointing at `pin`.
template <typename Read>
bool read_set_aside(ReadContext& ctx, std::uint32_t pin, Read&& read) {
    const ReadMode mode = ctx.mode;
    ctx.mode = ReadMode::content;
    const std::uint32_t previous = mode == ReadMode::text ? ctx.pin(pin) : ctx.pin(kNoToken);
    const bool ok = read();
    ctx.unpin(previous);
    ctx.mode = mode;
    return ok;
}

inline bool is_empty_object(const ValueNode& n) { return n.v->is_object() && n.v->get_object().empty(); }
inline bool is_empty_object(const TapeNode& n) {
    return n.token().kind == TokenKind::object_begin && n.tape->tokens[n.index + 1].is_end();
}

// An object of exactly one member, as the map form of a tag gives it.
template <typename Node>
struct SingleMember {
    std::string_view name;
    std::uint32_t token = kNoToken;
    std::optional<Node> value;
};

template <typename Node>
bool read_single_member(const Node& n, ReadContext& ctx, SingleMember<Node>& out) {
    std::size_t count = 0;
    const bool ok = each_member(n, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
        if (count++ == 0) {
            out.name = key;
            out.token = token;
            out.value = child;
        }
        return true;
    });
    if (!ok) return false;
    if (count != 1) {
        return ctx.fail_message("invalid value: map, expected map with a single key", end_token(n),
                                json_text::Anchor::after);
    }
    return true;
}

// Reads a tag given as its name (a string) or, with `forms.unit_map`, as an object whose one member
// is named so and holds null; with `forms.index_in_content`, buffered content may also give the
// variant's number. `by_name(name, token)` and `by_index(number, token)` take what was found.
// Every enumeration, union and event tag is read here.
template <typename Node, typename ByName, typename ByIndex>
bool read_tag_forms(const Node& n, ReadContext& ctx, TagForms forms, ByName&& by_name, ByIndex&& by_index) {
    switch (kind_of(n)) {
        case NodeKind::string: return by_name(string_of(n), view_of(n).first);
        case NodeKind::object: {
            if (!forms.unit_map) break;
            SingleMember<Node> member;
            if (!read_single_member(n, ctx, member) || !by_name(member.name, member.token)) return false;
            if (kind_of(*member.value) == NodeKind::null) return true;
            if (forms.unit_or_empty_map) {
                if (ctx.mode == ReadMode::content && is_empty_object(*member.value)) return true;
                return ctx.fail_type(view_of(*member.value), "unit");
            }
            return ctx.fail_type(view_of(*member.value), ctx.mode == ReadMode::text ? "unit" : "unit variant");
        }
        case NodeKind::u64:
            if (forms.index_in_content && ctx.mode == ReadMode::content) return by_index(u64_of(n), view_of(n).first);
            break;
        default: break;
    }
    return ctx.fail_type(view_of(n), forms.index_in_content ? "variant identifier" : "string or map");
}

// The tag of a union or an event among `names`: its index, or the unknown-variant failure.
template <typename Node, std::size_t N>
bool read_variant_tag(const Node& n, const NameIndex<N>& names, TagForms forms, std::size_t& index, ReadContext& ctx) {
    return read_tag_forms(
        n, ctx, forms,
        [&](std::string_view name, std::uint32_t token) {
            const int found = names.find(name);
            if (found < 0) return ctx.fail_unknown_variant(name, names.names, token);
            index = static_cast<std::size_t>(found);
            return true;
        },
        [&](std::uint64_t number, std::uint32_t token) {
            if (number >= N) return ctx.fail_variant_index(number, N, token);
            index = static_cast<std::size_t>(number);
            return true;
        });
}

// The names of a union with a tag member and a content member.
struct AdjacentNames {
    std::string_view name;     // in "adjacently tagged enum <name>"
    std::string_view tag;      // "type", "role", "service", ...
    std::string_view content;  // "data", "snapshot", "event", ...
};

// Reads a union of a tag member and a content member: an object holding the two in
// either order (content met before the tag is set aside and read as buffered content once the tag
// is known; other members are skipped), or the array [tag, content].
// - read_tag(node, index): reads a tag into the variant index;
// - read_content(index, node): reads the content of that variant;
// - without_content(index): completes a variant whose object has no content member, or fails
//   with the missing-field error for a variant that needs content.
// The generic unions, the daemon event and the agent event are all read here.
template <typename Node, typename ReadTag, typename ReadContent, typename WithoutContent>
bool read_adjacent(const Node& node, ReadContext& ctx, const AdjacentNames& names, ReadTag&& read_tag,
                   ReadContent&& read_content, WithoutContent&& without_content) {
    switch (kind_of(node)) {
        case NodeKind::object: {
            std::size_t tag = 0;
            bool has_tag = false;
            bool has_content = false;
            std::optional<Node> set_aside;
            const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
                if (key == names.tag) {
                    if (has_tag) return ctx.fail_duplicate(key, token);
                    has_tag = true;
                    return read_tag(child, tag);
                }
                if (key == names.content) {
                    if (has_content) return ctx.fail_duplicate(key, token);
                    has_content = true;
                    if (has_tag) return read_content(tag, child);
                    set_aside = child;
                }
                return true;
            });
            if (!ok) return false;
            if (!has_tag) return ctx.fail_missing(names.tag, end_token(node));
            if (set_aside) {
                return read_set_aside(ctx, end_token(node), [&] { return read_content(tag, *set_aside); });
            }
            if (!has_content) return without_content(tag, end_token(node));
            return true;
        }
        case NodeKind::array: {
            std::size_t position = 0;
            std::size_t tag = 0;
            const bool ok = each_element(node, ctx, [&](const Node& child) {
                const std::size_t i = position++;
                if (i == 0) return read_tag(child, tag);
                if (i == 1) return read_content(tag, child);
                return true;
            });
            if (!ok) return false;
            if (position < 2) return ctx.fail_length(position, end_token(node), "adjacently tagged enum ", names.name);
            if (position > 2) return ctx.fail_too_long(position, 2, end_token(node));
            return true;
        }
        default: return ctx.fail_type(view_of(node), "adjacently tagged enum ", names.name);
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerations ("string or map")

template <EnumType E>
inline constexpr auto kEnum = json_enum(E{});

template <EnumType E>
inline constexpr auto kEnumIndex = NameIndex<kEnum<E>.texts.size()>(kEnum<E>.texts);

// The value named by a wire text; the fallback (if any) for any other text.
template <EnumType E>
std::optional<E> enum_from_str(std::string_view text) {
    const int index = kEnumIndex<E>.find(text);
    if (index >= 0) return static_cast<E>(index);
    if (kEnum<E>.has_fallback) return kEnum<E>.fallback;
    return std::nullopt;
}

template <EnumType E>
std::string_view enum_name(E value) {
    const auto i = static_cast<std::size_t>(value);
    return i < kEnum<E>.texts.size() ? kEnum<E>.texts[i] : std::string_view{};
}

// The debug name: the wire text with its first letter capitalised ("notFound" -> "NotFound").
std::string capitalised(std::string_view text);

template <EnumType E>
std::string enum_debug_name(E value) {
    return capitalised(enum_name(value));
}

template <EnumType E>
struct Codec<E> {
    template <typename Node>
    static bool read(const Node& n, E& out, ReadContext& ctx) {
        return read_tag_forms(
            n, ctx,
            TagForms{.unit_map = true, .index_in_content = false, .unit_or_empty_map = kEnum<E>.unit_or_empty_map},
            [&](std::string_view name, std::uint32_t token) { return by_name(name, token, out, ctx); },
            [](std::uint64_t, std::uint32_t) { return false; });
    }
    static void write(std::string& out, E v) {
        out.push_back('"');
        out.append(enum_name(v));
        out.push_back('"');
    }
    static json::value to_value(E v) { return json::value(json::string(enum_name(v))); }

private:
    static bool by_name(std::string_view name, std::uint32_t token, E& out, ReadContext& ctx) {
        const auto value = enum_from_str<E>(name);
        if (!value) return ctx.fail_unknown_variant(name, kEnum<E>.texts, token);
        out = *value;
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Tagged unions

template <UnionType U>
inline constexpr auto kUnion = U::json_union();

template <UnionType U>
using UnionVariant = std::remove_cvref_t<decltype(std::declval<U&>().*(kUnion<U>.ptr))>;

template <UnionType U>
inline constexpr std::size_t kAlternatives = std::variant_size_v<UnionVariant<U>>;

template <UnionType U>
inline constexpr auto kUnionIndex = NameIndex<kAlternatives<U>>(kUnion<U>.tags);

template <UnionType U, std::size_t I>
using Alternative = std::variant_alternative_t<I, UnionVariant<U>>;

// Reads a union's tag in the forms its description allows.
template <UnionType U, typename Node>
bool read_tag(const Node& n, std::size_t& index, ReadContext& ctx) {
    return read_variant_tag(n, kUnionIndex<U>, kUnion<U>.tag_forms, index, ctx);
}

template <UnionType U, std::size_t I>
void emplace_alternative(U& out) {
    (out.*(kUnion<U>.ptr)).template emplace<I>();
}

// Adjacent content: the alternative's own reader; a unit alternative takes only null.
template <UnionType U, typename Node, std::size_t I>
bool read_adjacent_content(const Node& node, U& out, ReadContext& ctx) {
    using A = Alternative<U, I>;
    auto& alternative = (out.*(kUnion<U>.ptr)).template emplace<I>();
    if constexpr (UnitAlternative<A>) {
        if (kind_of(node) != NodeKind::null) return ctx.fail_type(view_of(node), "unit");
        return true;
    } else {
        return Codec<A>::read(node, alternative, ctx);
    }
}

// Internal variant: the alternative's record read from the union's own object or array.
template <UnionType U, typename Node, std::size_t I>
bool read_internal_variant(const Node& node, U& out, ReadContext& ctx) {
    using A = Alternative<U, I>;
    auto& alternative = (out.*(kUnion<U>.ptr)).template emplace<I>();
    if constexpr (UnitAlternative<A>) {
        if (kind_of(node) != NodeKind::array) return true;
        std::size_t length = 0;
        if (!each_element(node, ctx, [&](const Node&) { return ++length, true; })) return false;
        if (length > 1) return ctx.fail_too_long(length - 1, 0, end_token(node));
        return true;
    } else {
        return read_record(node, alternative, ctx, 1, kUnion<U>.tag);
    }
}

template <UnionType U, typename Node, std::size_t... I>
constexpr auto make_adjacent_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, U&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_adjacent_content<U, Node, I>...};
}

template <UnionType U, typename Node, std::size_t... I>
constexpr auto make_internal_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, U&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_internal_variant<U, Node, I>...};
}

template <UnionType U, std::size_t... I>
constexpr auto make_emplacers(std::index_sequence<I...>) {
    return std::array<void (*)(U&), sizeof...(I)>{&emplace_alternative<U, I>...};
}

template <UnionType U, std::size_t... I>
constexpr auto make_unit_flags(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{UnitAlternative<Alternative<U, I>>...};
}

template <UnionType U>
struct AdjacentCodec {
    static constexpr auto& kDesc = kUnion<U>;
    static constexpr auto kSeq = std::make_index_sequence<kAlternatives<U>>{};

    template <typename Node>
    static bool read(const Node& node, U& out, ReadContext& ctx) {
        static constexpr auto readers = make_adjacent_readers<U, Node>(kSeq);
        return read_adjacent(
            node, ctx, AdjacentNames{kDesc.name, kDesc.tag, kDesc.content},
            [&](const Node& tag, std::size_t& index) { return read_tag<U>(tag, index, ctx); },
            [&](std::size_t index, const Node& content) { return readers[index](content, out, ctx); },
            [&](std::size_t index, std::uint32_t end) {
                static constexpr auto units = make_unit_flags<U>(kSeq);
                static constexpr auto emplacers = make_emplacers<U>(kSeq);
                if (!units[index]) return ctx.fail_missing(kDesc.content, end);
                emplacers[index](out);
                return true;
            });
    }

    static void write(std::string& out, const U& v) {
        const auto& variant = v.*(kDesc.ptr);
        out.append("{\"");
        out.append(kDesc.tag);
        out.append("\":\"");
        out.append(kDesc.tags[variant.index()]);
        out.push_back('"');
        std::visit([&](const auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (!UnitAlternative<A>) {
                out.append(",\"");
                out.append(kDesc.content);
                out.append("\":");
                Codec<A>::write(out, alternative);
            }
        }, variant);
        out.push_back('}');
    }

    static json::value to_value(const U& v) {
        const auto& variant = v.*(kDesc.ptr);
        json::object object;
        object.emplace(kDesc.tag, json::string(kDesc.tags[variant.index()]));
        std::visit([&](const auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (!UnitAlternative<A>) object.emplace(kDesc.content, Codec<A>::to_value(alternative));
        }, variant);
        return object;
    }
};

template <UnionType U>
struct InternalCodec {
    static constexpr auto& kDesc = kUnion<U>;
    static constexpr auto kSeq = std::make_index_sequence<kAlternatives<U>>{};

    template <typename Node>
    static bool read(const Node& node, U& out, ReadContext& ctx) {
        static constexpr auto readers = make_internal_readers<U, Node>(kSeq);
        std::size_t tag = 0;
        switch (kind_of(node)) {
            case NodeKind::object: {
                if (!nothing_elided(node, ctx)) return false;
                bool has_tag = false;
                const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
                    if (key != kDesc.tag) return true;
                    if (has_tag) return ctx.fail_duplicate(key, token);
                    has_tag = true;
                    return read_tag<U>(child, tag, ctx);
                });
                if (!ok) return false;
                if (!has_tag) return ctx.fail_missing(kDesc.tag, end_token(node));
                break;
            }
            case NodeKind::array: {
                if (kDesc.objects_only || (kDesc.objects_only_in_requests && ctx.reads_request)) {
                    return ctx.fail_type(view_of(node), "internally tagged enum ", kDesc.name);
                }
                bool has_tag = false;
                const bool ok = each_element(node, ctx, [&](const Node& child) {
                    if (has_tag) return true;
                    has_tag = true;
                    return read_tag<U>(child, tag, ctx);
                });
                if (!ok) return false;
                if (!has_tag) return ctx.fail_missing(kDesc.tag, end_token(node));
                break;
            }
            default: return ctx.fail_type(view_of(node), "internally tagged enum ", kDesc.name);
        }
        // The variant is read from the object as buffered: the members it does not know, the tag
        // included, are skipped.
        return read_set_aside(ctx, end_token(node), [&] { return readers[tag](node, out, ctx); });
    }

    static void write(std::string& out, const U& v) {
        const auto& variant = v.*(kDesc.ptr);
        out.append("{\"");
        out.append(kDesc.tag);
        out.append("\":\"");
        out.append(kDesc.tags[variant.index()]);
        out.push_back('"');
        std::visit([&](const auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (!UnitAlternative<A>) write_record_members(out, alternative, false);
        }, variant);
        out.push_back('}');
    }

    static json::value to_value(const U& v) {
        const auto& variant = v.*(kDesc.ptr);
        json::object object;
        std::visit([&](const auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (UnitAlternative<A>) object.reserve(1);
            else object.reserve(1 + written_member_count(alternative));
        }, variant);
        object.emplace(kDesc.tag, json::string(kDesc.tags[variant.index()]));
        std::visit([&](const auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (!UnitAlternative<A>) record_members_to_value(object, alternative);
        }, variant);
        return object;
    }
};

template <UnionType U>
struct Codec<U> : std::conditional_t<kUnion<U>.shape == UnionShape::adjacent, AdjacentCodec<U>, InternalCodec<U>> {};

// ---------------------------------------------------------------------------------------------
// The routines every record and union has

template <typename T>
Result<T, ReadError> from_value(const json::value& value) {
    ReadContext ctx(ReadMode::value);
    T out{};
    if (!Codec<T>::read(ValueNode{&value}, out, ctx)) return Err(ctx.take_error());
    return out;
}

template <typename T>
Result<T, ReadError> from_content(const Content& content) {
    ReadContext ctx(ReadMode::content);
    T out{};
    if (!Codec<T>::read(TapeNode{&content.tape(), content.index()}, out, ctx)) return Err(ctx.take_error());
    return out;
}

// Reads JSON text straight into T: white space may surround the value, nothing else may follow.
// With DeepValues::skip, values T does not read may nest at any depth.
template <typename T>
Result<T, ReadError> from_json(std::string_view text, json_text::DeepValues deep = json_text::DeepValues::refuse) {
    const Tape tape = json_text::text_tape(text, deep);
    if (tape.tokens.empty()) return Err(*tape.syntax_error);
    ReadContext ctx(ReadMode::text, text, &tape);
    ctx.reads_request = deep == json_text::DeepValues::skip_in_api_request;
    T out{};
    if (!Codec<T>::read(TapeNode{&tape, 0}, out, ctx)) return Err(ctx.take_error());
    if (tape.syntax_error) return Err(*tape.syntax_error);
    return out;
}

template <typename T>
void write_json(std::string& out, const T& value) {
    Codec<T>::write(out, value);
}

template <typename T>
std::string to_json(const T& value) {
    std::string out;
    out.reserve(128);
    Codec<T>::write(out, value);
    return out;
}

template <typename T>
void write_json_field(std::string& out, std::string_view name, const T& value) {
    json_writer::field_name(out, name);
    Codec<T>::write(out, value);
}

template <typename T>
json::value to_value(const T& value) {
    return Codec<T>::to_value(value);
}

}  // namespace quorvale::protocol
