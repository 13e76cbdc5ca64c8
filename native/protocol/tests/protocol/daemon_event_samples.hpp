// daemon_event_samples.hpp: generated sample events and messages, and their round-trip checks.
// Samples are built from the member tables, every member unlike its default, so no member is missed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/daemon_event.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::record_test {

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct is_box : std::false_type {};
template <typename T>
struct is_box<Box<T>> : std::true_type {};
template <typename T>
inline constexpr bool kUnsupported = false;

// Fills values member by member from the records' own tables. Texts carry every character the
// writer escapes, integers run through negative and extreme values, lists hold two elements.
class Sampler {
public:
    explicit Sampler(int seed = 0) : counter_(seed * 1000) {}

    template <typename T>
    void fill(T& out) {
        if constexpr (std::is_same_v<T, bool>) {
            out = true;
        } else if constexpr (std::is_integral_v<T>) {
            out = integer<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            out = text();
        } else if constexpr (std::is_floating_point_v<T>) {
            // A half is exact in both widths, so the number reads the same as written in either.
            out = static_cast<T>(next()) + static_cast<T>(0.5);
        } else if constexpr (std::is_same_v<T, json::value>) {
            out = raw();
        } else if constexpr (std::is_same_v<T, json::object>) {
            out = raw().as_object();
        } else if constexpr (is_optional<T>::value) {
            fill(out.emplace());
        } else if constexpr (is_vector<T>::value) {
            // Recursive records (a view node's children) stop growing after a few levels.
            if (depth_ >= kMaxSampleDepth) return;
            ++depth_;
            out.resize(2);
            for (auto& element : out) fill(element);
            --depth_;
        } else if constexpr (is_string_map<T>::value) {
            for (int i = 0; i < 2; ++i) fill(out["key-" + std::to_string(next())]);
        } else if constexpr (is_box<T>::value) {
            fill(*out);
        } else if constexpr (UnitAlternative<T>) {
        } else if constexpr (OpaqueType<T>) {
            out.value = raw();
        } else if constexpr (CustomType<T>) {
            // A type with a form of its own keeps its default value.
        } else if constexpr (UnionType<T>) {
            auto& variant = out.*(kUnion<T>.ptr);
            fill_variant(variant, static_cast<std::size_t>(next()) % std::variant_size_v<std::remove_cvref_t<decltype(variant)>>);
        } else if constexpr (EnumType<T>) {
            out = static_cast<T>(static_cast<std::size_t>(next()) % kEnum<T>.texts.size());
        } else if constexpr (RecordType<T>) {
            std::apply([&](const auto&... member) { (fill(out.*(member.ptr)), ...); }, kRecord<T>.members);
        } else {
            static_assert(kUnsupported<T>, "no sample for this type");
        }
    }

    // Makes `variant` hold alternative `which`, filled.
    template <typename... A>
    void fill_variant(std::variant<A...>& variant, std::size_t which) {
        fill_variant(variant, which, std::index_sequence_for<A...>{});
    }

    DaemonEvent daemon_event(std::size_t index) {
        DaemonEvent event;
        fill_variant(event.payload, index);
        return event;
    }

    WsServerMsg engine_message(std::size_t index) {
        WsServerMsg message;
        fill_variant(message.message, index);
        return message;
    }

private:
    template <typename V, std::size_t... I>
    void fill_variant(V& variant, std::size_t which, std::index_sequence<I...>) {
        ((which == I ? fill(variant.template emplace<I>()) : void()), ...);
    }

    int next() { return ++counter_; }

    template <typename I>
    I integer() {
        const int n = next();
        switch (n % 4) {
            case 0: return std::numeric_limits<I>::max();
            case 1: return std::is_signed_v<I> ? std::numeric_limits<I>::min() : static_cast<I>(n);
            case 2: return std::is_signed_v<I> ? static_cast<I>(-n) : static_cast<I>(n * 1000);
            default: return static_cast<I>(n);
        }
    }

    std::string text() { return "t" + std::to_string(next()) + " \"q\" \\ / \x01\x1f\b\f\n\r\t \x7f caf\xc3\xa9"; }

    json::value raw() {
        json::object object;
        object.emplace("n", static_cast<std::uint64_t>(next()));
        object.emplace("s", "v\n");
        json::array array;
        array.emplace_back(true);
        array.emplace_back(nullptr);
        object.emplace("a", std::move(array));
        return object;
    }

    static constexpr int kMaxSampleDepth = 6;
    int counter_;
    int depth_ = 0;
};

inline std::string written_text(const DaemonEvent& event) {
    std::string out;
    event.write_json(out);
    return out;
}

// The JSON text with member `name` moved behind the others (a text already in that order is returned unchanged).
inline std::string with_member_last(std::string_view text, std::string_view name) {
    const json::value parsed = *json_text::parse_value(text);
    const json::object& object = parsed.as_object();
    json::object reordered;
    for (const auto& member : object) {
        if (member.key() != name) reordered.emplace(member.key(), member.value());
    }
    if (const auto* value = object.if_contains(name)) reordered.emplace(name, *value);
    std::string out;
    json_writer::value(out, reordered);
    return out;
}

// The JSON object `text` with member `name` given the JSON value `replacement` (in its place when
// present, else at the end), or removed when there is no replacement.
inline std::string edited(std::string_view text, std::string_view name, std::optional<std::string_view> replacement) {
    json::value parsed = *json_text::parse_value(text);
    json::object& object = parsed.as_object();
    if (replacement) object[name] = *json_text::parse_value(*replacement);
    else object.stable_erase(name);
    std::string out;
    json_writer::value(out, parsed);
    return out;
}

// Reading `json` fails with `error` (empty: succeeds) from a parsed value and from buffered content.
template <typename T>
void expect_error_on_both_paths(std::string_view json, std::string_view error) {
    SCOPED_TRACE(std::string(json));
    auto parsed = json_text::parse_value(json);
    auto content = Content::parse(json);
    ASSERT_TRUE(parsed.ok() && content.ok());
    auto by_value = T::from_value(*parsed);
    auto by_content = T::from_content(*content);
    EXPECT_EQ(by_value.ok() ? std::string() : by_value.error().display(), error);
    EXPECT_EQ(by_content.ok() ? std::string() : by_content.error().display(), error);
}

// Reads `input` from a parsed value and from buffered content; both write back `output`.
template <typename T>
void expect_written_as(std::string_view input, std::string_view output) {
    SCOPED_TRACE(std::string(input));
    auto by_value = T::from_value(*json_text::parse_value(input));
    auto by_content = T::from_content(*Content::parse(input));
    ASSERT_TRUE(by_value.ok()) << by_value.error().display();
    ASSERT_TRUE(by_content.ok()) << by_content.error().display();
    std::string from_value;
    by_value->write_json(from_value);
    std::string from_content;
    by_content->write_json(from_content);
    EXPECT_EQ(from_value, output);
    EXPECT_EQ(from_content, output);
}

// Reads `text` on the three paths (parsed value, buffered content, text); each gives `expected`,
// which writes back `canonical` byte for byte.
template <typename T>
void expect_reads_back(const T& expected, std::string_view text, std::string_view canonical) {
    SCOPED_TRACE(std::string(text));
    auto parsed = json_text::parse_value(text);
    auto content = Content::parse(text);
    ASSERT_TRUE(parsed.ok() && content.ok());
    auto by_value = T::from_value(*parsed);
    auto by_content = T::from_content(*content);
    auto by_text = T::from_json(text);
    ASSERT_TRUE(by_value.ok()) << by_value.error().display();
    ASSERT_TRUE(by_content.ok()) << by_content.error().display();
    ASSERT_TRUE(by_text.ok()) << by_text.error().display();
    EXPECT_TRUE(*by_value == expected);
    EXPECT_TRUE(*by_content == expected);
    EXPECT_TRUE(*by_text == expected);
    for (const T* read : {&*by_value, &*by_content, &*by_text}) {
        std::string out;
        read->write_json(out);
        EXPECT_EQ(out, canonical);
    }
}

// Writes `value` directly and through its JSON value (the same bytes), then reads the text back
// with the member `tag` first and last.
template <typename T>
void expect_round_trip_both_orders(const T& value, std::string_view tag) {
    std::string canonical;
    value.write_json(canonical);
    std::string via_value;
    json_writer::value(via_value, value.to_value());
    EXPECT_EQ(via_value, canonical);
    expect_reads_back(value, canonical, canonical);
    expect_reads_back(value, with_member_last(canonical, tag), canonical);
}

}  // namespace quorvale::protocol::record_test
