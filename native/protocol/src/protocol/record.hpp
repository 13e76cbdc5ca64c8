// record.hpp: how a record, an enumeration or a tagged union declares its JSON form.
// Record headers include only this; the routines are instantiated once, in the record's .cpp.
//
// How to declare a record (members in declaration order; the JSON names are the wire names):
//
//   // queue_order.hpp
//   struct QueueOrderEntryDto {
//       std::string task_id;
//       std::int64_t order = 0;
//
//       bool operator==(const QueueOrderEntryDto&) const = default;
//       QUORVALE_JSON_CODEC(QueueOrderEntryDto)          // from_value, from_content, from_json,
//                                                        // write_json, to_value and the list forms
//       static constexpr auto json_record() {
//           using R = QueueOrderEntryDto;
//           return record("QueueOrderEntryDto",
//                         field("taskId", &R::task_id),                        // required, always written
//                         field("order", &R::order, or_default | omit_default));
//       }
//   };
//   // queue_order.cpp
//   QUORVALE_JSON_CODEC_IMPL(QueueOrderEntryDto)
//
// Member rules. A plain member is required and always written. `or_default`: a missing member
// (or one cut off the end of the positional array) keeps the value the record's default
// constructor gives it. `omit_default`: the member is not written while it holds that value.
// A `std::optional` member reads missing or null as absent and is left out while absent;
// `null_if_absent` writes null instead, and `or_default` lets a positional array end before it;
// `may_end_before_on(value_path | ...)` lets it end there on those reading paths only.
// `strict_record` refuses members outside the table ("unknown field"); `record` skips them.
// Inside a struct with a data member named `field` or `record`, qualify the helpers
// (`protocol::field(...)`), since the member hides them there.
//
// Enumerations of plain names (read from "name" or {"name": null}, written as "name"):
//   enum class PeerRole { daemon, agent };
//   constexpr auto json_enum(PeerRole) { return enumeration<PeerRole>("PeerRole", {"daemon", "agent"}); }
// The texts follow the enumerators' order; `enumeration_with_fallback` maps unknown texts to one value;
// `.with_unit_or_empty_map()` lets buffered content give {"name": {}} too.
// `record(...).only_objects()` refuses a record's positional array form;
// `.with_long_arrays_as_values()` words an over-long one as the value path does on every path.
//
// Tagged unions hold a std::variant whose alternatives follow the tags' order:
//   struct ServiceEvent {
//       std::variant<DaemonEvent, AgentEvent> event;
//       static constexpr auto json_union() {
//           return adjacently_tagged("ServiceEvent", "service", "event", &ServiceEvent::event,
//                                    {"daemon", "agent"});
//       }
//   };
// `internally_tagged(name, tag, &U::member, {tags...})` puts the tag among the variant record's
// own members. `.tag_as_enum()` on either reads the tag as an enumeration ("name" or {"name": null});
// `.with_unit_map_tag()` takes {"name": null} too and keeps the number of buffered content;
// `.only_objects()` on an internal one refuses its array form, `.only_objects_in_requests()` only in
// a management API request body (DeepValues::skip_in_api_request).
// An alternative without content is an empty struct with `static constexpr bool
// json_unit = true;`.
//
// A type with a form of its own (an untagged union such as a request id) sets
// `static constexpr bool json_custom = true;` and declares static `json_read` (one for a
// ValueNode, one for a TapeNode), `json_write` and `json_to_value`, defined where codec.hpp is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/result.hpp"
#include "protocol/deep_values.hpp"
#include "protocol/read_error.hpp"

namespace quorvale::protocol {

namespace json = boost::json;

class Content;
struct ValueNode;
struct TapeNode;
class ReadContext;

// ---------------------------------------------------------------------------------------------
// Records

// The three reading paths, for the few rules in which the Parts let them differ.
enum ReadPath : std::uint8_t { value_path = 1, content_path = 2, text_path = 4 };

struct Rule {
    bool defaulted = false;
    bool omit_default = false;
    bool null_if_absent = false;
    // Paths (ReadPath bits) on which a positional array may end before this member, which then
    // keeps its default although the object form and the other paths require its position.
    std::uint8_t may_end_before_on = 0;

    constexpr Rule operator|(Rule other) const {
        return {defaulted || other.defaulted, omit_default || other.omit_default,
                null_if_absent || other.null_if_absent,
                static_cast<std::uint8_t>(may_end_before_on | other.may_end_before_on)};
    }
};

inline constexpr Rule or_default{true, false, false};
inline constexpr Rule omit_default{false, true, false};
inline constexpr Rule null_if_absent{false, false, true};
// A positional array read on `paths` may end before the member.
constexpr Rule may_end_before_on(std::uint8_t paths) { return Rule{false, false, false, paths}; }

// JSON names are written without escaping, so they must not need any.
constexpr std::string_view checked_name(std::string_view name) {
    for (char c : name) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "JSON name needs escaping";
    }
    return name;
}

template <typename R, typename V>
struct Member {
    using record_type = R;
    using value_type = V;
    std::string_view name;
    V R::*ptr;
    Rule rule;
};

template <typename R, typename V>
constexpr Member<R, V> field(std::string_view name, V R::*ptr, Rule rule = {}) {
    return {checked_name(name), ptr, rule};
}

template <typename R, typename... M>
struct RecordDesc {
    std::string_view name;
    bool strict;
    std::tuple<M...> members;
    // No positional form: an array fails as any other value that is not an object does.
    bool objects_only = false;
    // A positional array longer than the record fails as "expected fewer elements in array" on
    // every reading path, the text and content paths included.
    bool long_arrays_as_values = false;

    constexpr RecordDesc only_objects() const {
        RecordDesc desc = *this;
        desc.objects_only = true;
        return desc;
    }
    constexpr RecordDesc with_long_arrays_as_values() const {
        RecordDesc desc = *this;
        desc.long_arrays_as_values = true;
        return desc;
    }
};

template <typename R, typename... V>
constexpr RecordDesc<R, Member<R, V>...> record(std::string_view name, Member<R, V>... members) {
    return {name, false, {members...}};
}

template <typename R, typename... V>
constexpr RecordDesc<R, Member<R, V>...> strict_record(std::string_view name, Member<R, V>... members) {
    return {name, true, {members...}};
}

// ---------------------------------------------------------------------------------------------
// Enumerations

template <typename E, std::size_t N>
struct EnumDesc {
    std::string_view name;
    std::array<std::string_view, N> texts;
    bool has_fallback;
    E fallback;
    // The map form's member may also hold {} in buffered content, and any other value fails as
    // "expected unit" on every path (the cloud's status and reason names).
    bool unit_or_empty_map = false;

    constexpr EnumDesc with_unit_or_empty_map() const {
        EnumDesc desc = *this;
        desc.unit_or_empty_map = true;
        return desc;
    }
};

template <typename E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const std::string_view (&texts)[N]) {
    EnumDesc<E, N> desc{name, {}, false, E{}};
    for (std::size_t i = 0; i < N; ++i) desc.texts[i] = checked_name(texts[i]);
    return desc;
}

template <typename E, std::size_t N>
constexpr EnumDesc<E, N> enumeration_with_fallback(std::string_view name, const std::string_view (&texts)[N],
                                                   E fallback) {
    EnumDesc<E, N> desc = enumeration<E, N>(name, texts);
    desc.has_fallback = true;
    desc.fallback = fallback;
    return desc;
}

// ---------------------------------------------------------------------------------------------
// Tagged unions

enum class UnionShape : std::uint8_t { adjacent, internal };

// The forms in which a union's tag may be given besides its name as a string: an object whose one
// member is named after the variant and holds null, and (from buffered content only) the
// variant's number. A tag that takes no number fails other kinds as "expected string or map",
// one that does as "expected variant identifier".
struct TagForms {
    bool unit_map = false;
    bool index_in_content = true;
    // The member of the map form may hold {} in buffered content; anything else fails as "unit".
    bool unit_or_empty_map = false;
};

template <typename U, typename Variant, std::size_t N>
struct UnionDesc {
    UnionShape shape;
    std::string_view name;
    std::string_view tag;
    std::string_view content;  // adjacent only
    Variant U::*ptr;
    std::array<std::string_view, N> tags;
    TagForms tag_forms{};
    // Internal only: an array of the tag and the variant's members by position is refused, as
    // any other value that is not an object is.
    bool objects_only = false;
    // The same, only where a management API request body is read (DeepValues::skip_in_api_request).
    bool objects_only_in_requests = false;

    // The tag reads as an enumeration does: "name" or {"name": null}, nothing else (the peer role).
    constexpr UnionDesc tag_as_enum() const {
        UnionDesc desc = *this;
        desc.tag_forms = TagForms{.unit_map = true, .index_in_content = false};
        return desc;
    }
    // The tag may also be {"name": null}, besides its name and (buffered content) its number.
    constexpr UnionDesc with_unit_map_tag() const {
        UnionDesc desc = *this;
        desc.tag_forms.unit_map = true;
        return desc;
    }
    constexpr UnionDesc only_objects() const {
        UnionDesc desc = *this;
        desc.objects_only = true;
        return desc;
    }
    constexpr UnionDesc only_objects_in_requests() const {
        UnionDesc desc = *this;
        desc.objects_only_in_requests = true;
        return desc;
    }
};

template <typename U, typename... A>
constexpr UnionDesc<U, std::variant<A...>, sizeof...(A)> adjacently_tagged(
    std::string_view name, std::string_view tag, std::string_view content, std::variant<A...> U::*ptr,
    const std::string_view (&tags)[sizeof...(A)]) {
    UnionDesc<U, std::variant<A...>, sizeof...(A)> desc{UnionShape::adjacent, name, checked_name(tag),
                                                         checked_name(content), ptr, {}};
    for (std::size_t i = 0; i < sizeof...(A); ++i) desc.tags[i] = checked_name(tags[i]);
    return desc;
}

template <typename U, typename... A>
constexpr UnionDesc<U, std::variant<A...>, sizeof...(A)> internally_tagged(
    std::string_view name, std::string_view tag, std::variant<A...> U::*ptr,
    const std::string_view (&tags)[sizeof...(A)]) {
    UnionDesc<U, std::variant<A...>, sizeof...(A)> desc{UnionShape::internal, name, checked_name(tag), {}, ptr, {}};
    for (std::size_t i = 0; i < sizeof...(A); ++i) desc.tags[i] = checked_name(tags[i]);
    return desc;
}

// ---------------------------------------------------------------------------------------------
// Box: a value held in an allocation of its own (large union content), copied deeply.

template <typename T>
class Box {
public:
    Box() : value_(std::make_unique<T>()) {}
    Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    const T* operator->() const noexcept { return value_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace quorvale::protocol

// Declares the JSON routines of a record or union inside its struct; QUORVALE_JSON_CODEC_IMPL in
// the .cpp defines them, so the generic codec is instantiated in one translation unit.
#define QUORVALE_JSON_CODEC(Type)                                                                          \
    [[nodiscard]] static ::quorvale::Result<Type, ::quorvale::protocol::ReadError> from_value(             \
        const ::boost::json::value& value);                                                                 \
    [[nodiscard]] static ::quorvale::Result<Type, ::quorvale::protocol::ReadError> from_content(           \
        const ::quorvale::protocol::Content& content);                                                      \
    [[nodiscard]] static ::quorvale::Result<Type, ::quorvale::protocol::ReadError> from_json(               \
        std::string_view text);                                                                             \
    [[nodiscard]] static ::quorvale::Result<Type, ::quorvale::protocol::ReadError> from_json(               \
        std::string_view text, ::quorvale::protocol::json_text::DeepValues deep);                           \
    [[nodiscard]] static ::quorvale::Result<std::vector<Type>, ::quorvale::protocol::ReadError>             \
    vec_from_value(const ::boost::json::value& value);                                                      \
    [[nodiscard]] static ::quorvale::Result<std::vector<Type>, ::quorvale::protocol::ReadError>             \
    vec_from_content(const ::quorvale::protocol::Content& content);                                         \
    /* Appends the compact JSON text. */                                                                    \
    void write_json(std::string& out) const;                                                                \
    /* Appends `"name":` and the value as a member of the object being written. */                          \
    void write_json_field(std::string& out, std::string_view name) const;                                   \
    [[nodiscard]] ::boost::json::value to_value() const;                                                    \
    /* Appends `"name":[...]` as a member of the object being written. */                                   \
    static void write_json_list_field(std::string& out, std::string_view name, const std::vector<Type>& list)

#define QUORVALE_JSON_CODEC_IMPL(Type)                                                                      \
    ::quorvale::Result<Type, ::quorvale::protocol::ReadError> Type::from_value(const ::boost::json::value& value) { \
        return ::quorvale::protocol::from_value<Type>(value);                                               \
    }                                                                                                       \
    ::quorvale::Result<Type, ::quorvale::protocol::ReadError> Type::from_content(                           \
        const ::quorvale::protocol::Content& content) {                                                     \
        return ::quorvale::protocol::from_content<Type>(content);                                           \
    }                                                                                                       \
    ::quorvale::Result<Type, ::quorvale::protocol::ReadError> Type::from_json(std::string_view text) {      \
        return ::quorvale::protocol::from_json<Type>(text);                                                 \
    }                                                                                                       \
    ::quorvale::Result<Type, ::quorvale::protocol::ReadError> Type::from_json(                              \
        std::string_view text, ::quorvale::protocol::json_text::DeepValues deep) {                          \
        return ::quorvale::protocol::from_json<Type>(text, deep);                                           \
    }                                                                                                       \
    ::quorvale::Result<std::vector<Type>, ::quorvale::protocol::ReadError> Type::vec_from_value(            \
        const ::boost::json::value& value) {                                                                \
        return ::quorvale::protocol::from_value<std::vector<Type>>(value);                                  \
    }                                                                                                       \
    ::quorvale::Result<std::vector<Type>, ::quorvale::protocol::ReadError> Type::vec_from_content(          \
        const ::quorvale::protocol::Content& content) {                                                     \
        return ::quorvale::protocol::from_content<std::vector<Type>>(content);                              \
    }                                                                                                       \
    void Type::write_json(std::string& out) const { ::quorvale::protocol::write_json(out, *this); }        \
    void Type::write_json_field(std::string& out, std::string_view name) const {                           \
        ::quorvale::protocol::write_json_field(out, name, *this);                                           \
    }                                                                                                       \
    ::boost::json::value Type::to_value() const { return ::quorvale::protocol::to_value(*this); }          \
    void Type::write_json_list_field(std::string& out, std::string_view name, const std::vector<Type>& list) { \
        ::quorvale::protocol::write_json_field(out, name, list);                                            \
    }
