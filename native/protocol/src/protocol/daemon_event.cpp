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

QUORVALE_JSON_CODEC_IMPL(DaemonEvent)

namespace {

using DaemonPayload = decltype(DaemonEvent::payload);

constexpr std::size_t kDaemonVariants = std::variant_size_v<DaemonPayload>;
static_assert(std::size(DaemonEvent::kTags) == kDaemonVariants, "one tag per variant");

constexpr std::string_view kDaemonUnionName = "DaemonEvent";
constexpr std::string_view kDaemonTagMember = "type";
constexpr std::string_view kDaemonDataMember = "data";

constexpr NameIndex<kDaemonVariants> kTagIndex{std::to_array(DaemonEvent::kTags)};

template <typename A>
concept StructVariant = requires { A::kVariantName; } && !UnitAlternative<A>;

template <std::size_t... I>
constexpr std::array<bool, kDaemonVariants> unit_flags(std::index_sequence<I...>) {
    return {UnitAlternative<std::variant_alternative_t<I, DaemonPayload>>...};
}

constexpr auto kUnit = unit_flags(std::make_index_sequence<kDaemonVariants>{});

template <std::size_t... I>
constexpr auto make_emplacers(std::index_sequence<I...>) {
    return std::array<void (*)(DaemonEvent&), kDaemonVariants>{
        +[](DaemonEvent& event) { event.payload.template emplace<I>(); }...};
}

// Starts the variant `index` holding its default value.
void emplace_variant(std::size_t index, DaemonEvent& out) {
    static constexpr auto emplacers = make_emplacers(std::make_index_sequence<kDaemonVariants>{});
    emplacers[index](out);
}

constexpr TagForms kDaemonTagForms{.unit_map = true, .index_in_content = true};

// A tag is the variant's name, or an object whose one member is named after the variant and
// holds null; buffered content may also give the variant's number.
template <typename Node>
bool read_event_tag(const Node& node, std::size_t& index, ReadContext& ctx) {
    return read_variant_tag(node, kTagIndex, kDaemonTagForms, index, ctx);
}

// The payload of variant I: a struct variant takes only an object, the unit variant only null,
// every other variant is read by its record's or list's own reader.
template <typename Node, std::size_t I>
bool read_payload_as(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    using A = std::variant_alternative_t<I, DaemonPayload>;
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
constexpr auto make_daemon_payload_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, DaemonEvent&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_payload_as<Node, I>...};
}

template <typename Node>
bool read_payload(std::size_t index, const Node& node, DaemonEvent& out, ReadContext& ctx) {
    static constexpr auto readers = make_daemon_payload_readers<Node>(std::make_index_sequence<kDaemonVariants>{});
    return readers[index](node, out, ctx);
}

// The unit variant may leave "data" out; every other variant needs it.
template <typename Node>
bool read_event(const Node& node, DaemonEvent& out, ReadContext& ctx) {
    return read_adjacent(
        node, ctx, AdjacentNames{kDaemonUnionName, kDaemonTagMember, kDaemonDataMember},
        [&](const Node& tag, std::size_t& index) { return read_event_tag(tag, index, ctx); },
        [&](std::size_t index, const Node& data) { return read_payload(index, data, out, ctx); },
        [&](std::size_t index, std::uint32_t end) {
            if (!kUnit[index]) return ctx.fail_missing(kDaemonDataMember, end);
            emplace_variant(index, out);
            return true;
        });
}

template <typename Node>
Result<DaemonEvent, ReadError> daemon_payload_from(std::size_t index, const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    DaemonEvent out;
    if (index >= kDaemonVariants) {
        ctx.fail_variant_index(index, kDaemonVariants, kNoToken);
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
    object.emplace(kDaemonTagMember, json::string(event.tag()));
    std::visit([&](const auto& payload) {
        using A = std::remove_cvref_t<decltype(payload)>;
        if constexpr (!UnitAlternative<A>) object.emplace(kDaemonDataMember, Codec<A>::to_value(payload));
    }, event.payload);
    return object;
}

Result<std::size_t, ReadError> DaemonEvent::variant_from_str(std::string_view tag) {
    ReadContext ctx(ReadMode::value);
    const int found = kTagIndex.find(tag);
    if (found < 0) {
        ctx.fail_unknown_variant(tag, kTagIndex.names, kNoToken);
        return Err(ctx.take_error());
    }
    return static_cast<std::size_t>(found);
}

Result<DaemonEvent, ReadError> DaemonEvent::payload_from_value(std::size_t index, const json::value& data) {
    return daemon_payload_from(index, ValueNode{&data}, ReadMode::value);
}

Result<DaemonEvent, ReadError> DaemonEvent::payload_from_content(std::size_t index, const Content& data) {
    return daemon_payload_from(index, TapeNode{&data.tape(), data.index()}, ReadMode::content);
}

}  // namespace quorvale::protocol
