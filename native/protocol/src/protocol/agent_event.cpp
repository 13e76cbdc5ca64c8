// agent_event.cpp: the reader and writer of the agent's events on every reading path.
// A "data" met before its "type" is read later as buffered content, whichever path read the event.
#include "protocol/agent_event.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(AgentEvent)

namespace {

using Payload = AgentEvent::Payload;

constexpr std::size_t kVariants = std::variant_size_v<Payload>;
static_assert(std::size(AgentEvent::kTags) == kVariants, "one tag per variant");
static_assert(static_cast<std::size_t>(AgentEventKind::session_revoked) + 1 == kVariants, "one kind per variant");

constexpr std::string_view kUnionName = "AgentEvent";
constexpr std::string_view kTagMember = "type";
constexpr std::string_view kDataMember = "data";

// Buffered content may also name the variant by its number.
template <typename Node>
bool read_tag(const Node& node, std::size_t& index, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::string:
        case NodeKind::object: {
            AgentEventKind kind{};
            if (!Codec<AgentEventKind>::read(node, kind, ctx)) return false;
            index = static_cast<std::size_t>(kind);
            return true;
        }
        case NodeKind::u64: {
            if (ctx.mode != ReadMode::content) break;
            const std::uint64_t number = u64_of(node);
            if (number >= kVariants) return ctx.fail_variant_index(number, kVariants, view_of(node).first);
            index = static_cast<std::size_t>(number);
            return true;
        }
        default: break;
    }
    return ctx.fail_type(view_of(node), "variant identifier");
}

template <typename Node, std::size_t I>
bool read_payload_as(const Node& node, AgentEvent& out, ReadContext& ctx) {
    using A = std::variant_alternative_t<I, Payload>;
    return Codec<A>::read(node, out.payload.template emplace<I>(), ctx);
}

template <typename Node, std::size_t... I>
constexpr auto make_payload_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const Node&, AgentEvent&, ReadContext&);
    return std::array<Reader, sizeof...(I)>{&read_payload_as<Node, I>...};
}

template <typename Node>
bool read_payload(std::size_t index, const Node& node, AgentEvent& out, ReadContext& ctx) {
    static constexpr auto readers = make_payload_readers<Node>(std::make_index_sequence<kVariants>{});
    return readers[index](node, out, ctx);
}

template <typename Node>
bool read_object(const Node& node, AgentEvent& out, ReadContext& ctx) {
    std::size_t index = 0;
    bool has_tag = false;
    bool has_data = false;
    std::optional<Node> set_aside;
    const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
        if (key == kTagMember) {
            if (has_tag) return ctx.fail_duplicate(key, token);
            has_tag = true;
            return read_tag(child, index, ctx);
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
    if (!has_data) return ctx.fail_missing(kDataMember, end_token(node));
    if (set_aside) {
        return read_set_aside(ctx, end_token(node), [&] { return read_payload(index, *set_aside, out, ctx); });
    }
    return true;
}

template <typename Node>
bool read_array(const Node& node, AgentEvent& out, ReadContext& ctx) {
    std::size_t position = 0;
    std::size_t index = 0;
    const bool ok = each_element(node, ctx, [&](const Node& child) {
        const std::size_t i = position++;
        if (i == 0) return read_tag(child, index, ctx);
        if (i == 1) return read_payload(index, child, out, ctx);
        return true;
    });
    if (!ok) return false;
    if (position < 2) return ctx.fail_length(position, end_token(node), "adjacently tagged enum ", kUnionName);
    if (position > 2) return ctx.fail_too_long(position, 2, end_token(node));
    return true;
}

template <typename Node>
bool read_event(const Node& node, AgentEvent& out, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::object: return read_object(node, out, ctx);
        case NodeKind::array: return read_array(node, out, ctx);
        default: return ctx.fail_type(view_of(node), "adjacently tagged enum ", kUnionName);
    }
}

template <typename Node>
Result<std::size_t, ReadError> tag_from(const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    std::size_t index = 0;
    if (!read_tag(node, index, ctx)) return Err(ctx.take_error());
    return index;
}

template <typename Node>
Result<AgentEvent, ReadError> payload_from(std::size_t index, const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    AgentEvent out;
    if (index >= kVariants) {
        ctx.fail_variant_index(index, kVariants, kNoToken);
        return Err(ctx.take_error());
    }
    if (!read_payload(index, node, out, ctx)) return Err(ctx.take_error());
    return out;
}

}  // namespace

bool AgentEvent::json_read(const ValueNode& node, AgentEvent& out, ReadContext& ctx) {
    return read_event(node, out, ctx);
}

bool AgentEvent::json_read(const TapeNode& node, AgentEvent& out, ReadContext& ctx) {
    return read_event(node, out, ctx);
}

void AgentEvent::json_write(std::string& out, const AgentEvent& event) {
    out.append(R"({"type":")");
    out.append(event.tag());
    out.append(R"(","data":)");
    std::visit([&](const auto& payload) { Codec<std::remove_cvref_t<decltype(payload)>>::write(out, payload); },
               event.payload);
    out.push_back('}');
}

json::value AgentEvent::json_to_value(const AgentEvent& event) {
    json::object object;
    object.reserve(2);
    object.emplace(kTagMember, json::string(event.tag()));
    object.emplace(kDataMember, std::visit([](const auto& payload) {
        return Codec<std::remove_cvref_t<decltype(payload)>>::to_value(payload);
    }, event.payload));
    return object;
}

Result<std::size_t, ReadError> AgentEvent::variant_from_str(std::string_view tag) {
    const json::value text(json::string{tag});
    return tag_from(ValueNode{&text}, ReadMode::value);
}

Result<std::size_t, ReadError> AgentEvent::variant_from_content_key(const json::value& tag) {
    return tag_from(ValueNode{&tag}, ReadMode::value);
}

Result<std::size_t, ReadError> AgentEvent::tag_from_content(const Content& tag) {
    return tag_from(TapeNode{&tag.tape(), tag.index()}, ReadMode::content);
}

Result<AgentEvent, ReadError> AgentEvent::payload_from_value(std::size_t index, const json::value& data) {
    return payload_from(index, ValueNode{&data}, ReadMode::value);
}

Result<AgentEvent, ReadError> AgentEvent::payload_from_content(std::size_t index, const Content& data) {
    return payload_from(index, TapeNode{&data.tape(), data.index()}, ReadMode::content);
}

}  // namespace quorvale::protocol
