// daemon_event.cpp: the reader and writer of the daemon's events on every reading path.
// Payloads set aside before their tag are read as buffered content, whichever path read the event.
#include "protocol/daemon_event.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(PluginViewFrameDto)
QUORVALE_JSON_CODEC_IMPL(DaemonEvent)

namespace {

using Payload = decltype(DaemonEvent::payload);

constexpr std::size_t kVariants = std::variant_size_v<Payload>;
static_assert(std::size(DaemonEvent::kTags) == kVariants, "one tag per variant");

constexpr std::string_view kUnionName = "DaemonEvent";
constexpr std::string_view kTagMember = "type";
constexpr std::string_view kDataMember = "data";

constexpr NameIndex<kVariants> kTagIndex{std::to_array(DaemonEvent::kTags)};

template <typename A>
concept StructVariant = requires { A::kVariantName; } && !UnitAlternative<A>;

template <std::size_t... I>
constexpr std::array<bool, kVariants> unit_flags(std::index_sequence<I...>) {
    return {UnitAlternative<std::variant_alternative_t<I, Payload>>...};
}

constexpr auto kUnit = unit_flags(std::make_index_sequence<kVariants>{});

template <std::size_t... I>
constexpr auto make_emplacers(std::index_sequence<I...>) {
    return std::array<void (*)(DaemonEvent&), kVariants>{
        +[](DaemonEvent& event) { event.payload.template emplace<I>(); }...};
}

// Starts the variant `index` holding its default value.
void emplace_variant(std::size_t index, DaemonEvent& out) {
    static constexpr auto emplacers = make_emplacers(std::make_index_sequence<kVariants>{});
    emplacers[index](out);
}

bool tag_by_name(std::string_view name, std::uint32_t token, std::size_t& index, ReadContext& ctx) {
    const int found = kTagIndex.find(name);
    if (found < 0) return ctx.fail_unknown_variant(name, kTagIndex.names, token);
    index = static_cast<std::size_t>(found);
    return true;
}

// A tag is the variant's name, or an object whose one member is named after the variant and
// holds null; buffered content may also give the variant's number.
template <typename Node>
bool read_event_tag(const Node& node, std::size_t& index, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::string: return tag_by_name(string_of(node), view_of(node).first, index, ctx);
        case NodeKind::u64: {
            if (ctx.mode != ReadMode::content) break;
            const std::uint64_t number = u64_of(node);
            if (number >= kVariants) return ctx.fail_variant_index(number, kVariants, view_of(node).first);
            index = static_cast<std::size_t>(number);
            return true;
        }
        case NodeKind::object: {
            std::size_t count = 0;
            std::string_view name;
            std::uint32_t key_token = kNoToken;
            std::optional<Node> value;
            const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
                if (count++ == 0) {
                    name = key;
                    key_token = token;
                    value = child;
                }
                return true;
            });
            if (!ok) return false;
            if (count != 1) {
                return ctx.fail_message("invalid value: map, expected map with a single key", end_token(node),
                                        json_text::Anchor::after);
            }
            if (!tag_by_name(name, key_token, index, ctx)) return false;
            if (kind_of(*value) != NodeKind::null) {
                return ctx.fail_type(view_of(*value), ctx.mode == ReadMode::text ? "unit" : "unit variant");
            }
            return true;
        }
        default: break;
    }
    return ctx.fail_type(view_of(node), "variant identifier");
}

// The payload of variant I: a struct variant takes only an object, the unit variant only null,
// every other variant is read by its record's or list's own reader.
template <typename Node, std::size_t I>
bool read_payload_as(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    using A = std::variant_alternative_t<I, Payload>;
    auto& payload = out.payload.template emplace<I>();
    if constexpr (UnitAlternative<A>) {
        if (kind_of(node) == NodeKind::null) return true;
        return ctx.fail_type(view_of(node), "unit variant DaemonEvent::", A::kVariantName);
    } else if constexpr (StructVariant<A>) {
        if (kind_of(node) != NodeKind::object) {
            return ctx.fail_type(view_of(node), "struct variant DaemonEvent::", A::kVariantName);
        }
        return read_record_object(node, payload, ctx, {});
    } else {
        return Codec<A>::read(node, payload, ctx);
    }
}

template <typename Node, std::size_t... I>
constexpr auto make_payload_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, DaemonEvent&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_payload_as<Node, I>...};
}

template <typename Node>
bool read_payload(std::size_t index, const Node& node, DaemonEvent& out, ReadContext& ctx) {
    static constexpr auto readers = make_payload_readers<Node>(std::make_index_sequence<kVariants>{});
    return readers[index](node, out, ctx);
}

template <typename Node>
bool read_object(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    std::size_t index = 0;
    bool has_tag = false;
    bool has_data = false;
    std::optional<Node> set_aside;
    const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
        if (key == kTagMember) {
            if (has_tag) return ctx.fail_duplicate(key, token);
            has_tag = true;
            return read_event_tag(child, index, ctx);
        }
        if (key == kDataMember) {
            if (has_data) return ctx.fail_duplicate(key, token);
            has_data = true;
            if (has_tag) return read_payload(index, child, out, ctx);
            set_aside = child;
        }
        return true;
    });
    if (!ok) return false;
    if (!has_tag) return ctx.fail_missing(kTagMember, end_token(node));
    if (set_aside) {
        return read_set_aside(ctx, end_token(node), [&] { return read_payload(index, *set_aside, out, ctx); });
    }
    if (!has_data) {
        if (!kUnit[index]) return ctx.fail_missing(kDataMember, end_token(node));
        emplace_variant(index, out);
    }
    return true;
}

template <typename Node>
bool read_array(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    std::size_t position = 0;
    std::size_t index = 0;
    const bool ok = each_element(node, ctx, [&](const Node& child) {
        const std::size_t i = position++;
        if (i == 0) return read_event_tag(child, index, ctx);
        if (i == 1) return read_payload(index, child, out, ctx);
        return true;
    });
    if (!ok) return false;
    if (position < 2) return ctx.fail_length(position, end_token(node), "adjacently tagged enum ", kUnionName);
    if (position > 2) return ctx.fail_too_long(position, 2, end_token(node));
    return true;
}

template <typename Node>
bool read_event(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::object: return read_object(node, out, ctx);
        case NodeKind::array: return read_array(node, out, ctx);
        default: return ctx.fail_type(view_of(node), "adjacently tagged enum ", kUnionName);
    }
}

template <typename Node>
Result<DaemonEvent, ReadError> payload_from(std::size_t index, const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    DaemonEvent out;
    if (index >= kVariants) {
        ctx.fail_variant_index(index, kVariants, kNoToken);
        return Err(ctx.take_error());
    }
    if (!read_payload(index, node, out, ctx)) return Err(ctx.take_error());
    return out;
}

}  // namespace

bool DaemonEvent::json_read(const ValueNode& node, DaemonEvent& out, ReadContext& ctx) {
    return read_event(node, out, ctx);
}

bool DaemonEvent::json_read(const TapeNode& node, DaemonEvent& out, ReadContext& ctx) {
    return read_event(node, out, ctx);
}

void DaemonEvent::json_write(std::string& out, const DaemonEvent& event) {
    out.append(R"({"type":")");
    out.append(event.tag());
    out.push_back('"');
    std::visit([&](const auto& payload) {
        using A = std::remove_cvref_t<decltype(payload)>;
        // The unit variant has no "data" at all, never "data":null.
        if constexpr (!UnitAlternative<A>) {
            out.append(R"(,"data":)");
            Codec<A>::write(out, payload);
        }
    }, event.payload);
    out.push_back('}');
}

json::value DaemonEvent::json_to_value(const DaemonEvent& event) {
    json::object object;
    object.emplace(kTagMember, json::string(event.tag()));
    std::visit([&](const auto& payload) {
        using A = std::remove_cvref_t<decltype(payload)>;
        if constexpr (!UnitAlternative<A>) object.emplace(kDataMember, Codec<A>::to_value(payload));
    }, event.payload);
    return object;
}

Result<std::size_t, ReadError> DaemonEvent::variant_from_str(std::string_view tag) {
    ReadContext ctx(ReadMode::value);
    std::size_t index = 0;
    if (!tag_by_name(tag, kNoToken, index, ctx)) return Err(ctx.take_error());
    return index;
}

Result<DaemonEvent, ReadError> DaemonEvent::payload_from_value(std::size_t index, const json::value& data) {
    return payload_from(index, ValueNode{&data}, ReadMode::value);
}

Result<DaemonEvent, ReadError> DaemonEvent::payload_from_content(std::size_t index, const Content& data) {
    return payload_from(index, TapeNode{&data.tape(), data.index()}, ReadMode::content);
}

}  // namespace quorvale::protocol
