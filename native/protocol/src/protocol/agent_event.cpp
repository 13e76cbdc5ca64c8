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
// The tags, the kinds and the payload alternatives are three lists kept in step by hand. These
// checks catch a missing or extra entry but not two entries in a different order, which would
// compile and pair a tag with the wrong payload.
static_assert(std::size(AgentEvent::kTags) == kVariants, "one tag per variant");
static_assert(static_cast<std::size_t>(AgentEventKind::session_revoked) + 1 == kVariants, "one kind per variant");

constexpr std::string_view kUnionName = "AgentEvent";
constexpr std::string_view kTagMember = "type";
constexpr std::string_view kDataMember = "data";

constexpr NameIndex<kVariants> kAgentTagIndex{std::to_array(AgentEvent::kTags)};
constexpr TagForms kAgentTagForms{.unit_map = true, .index_in_content = true};

// A tag is the variant's name, or an object whose one member is named after the variant and
// holds null; buffered content may also give the variant's number.
template <typename Node>
bool read_tag(const Node& node, std::size_t& index, ReadContext& ctx) {
    return read_variant_tag(node, kAgentTagIndex, kAgentTagForms, index, ctx);
}

template <typename Node, std::size_t I>
bool read_payload_as(const Node& node, AgentEvent& out, ReadContext& ctx) {
    using A = std::variant_alternative_t<I, Payload>;
    // The alternative is chosen by index because two of them are the same type, a list of strings.
    // emplace replaces the old payload before reading, so after a failure `out` may hold a partly
    // read value and must not be used.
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
    // The lookup has no bounds check: `index` must be below kVariants, which payload_from makes
    // sure of before it calls.
    return readers[index](node, out, ctx);
}

// Every variant carries data: an event without "data" fails whatever its tag.
template <typename Node>
bool read_event(const Node& node, AgentEvent& out, ReadContext& ctx) {
    // The callbacks split the work: the first turns the tag into an index, the second uses that
    // index to choose the payload's reader, and the third reports a missing "data".
    return read_adjacent(
        node, ctx, AdjacentNames{kUnionName, kTagMember, kDataMember},
        [&](const Node& tag, std::size_t& index) { return read_tag(tag, index, ctx); },
        [&](std::size_t index, const Node& data) { return read_payload(index, data, out, ctx); },
        [&](std::size_t, std::uint32_t end) { return ctx.fail_missing(kDataMember, end); });
}

template <typename Node>
Result<std::size_t, ReadError> tag_from(const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    std::size_t index = 0;
    // The readers return only true or false and leave the reason in `ctx`, so the error is taken
    // out just after a failure.
    if (!read_tag(node, index, ctx)) return Err(ctx.take_error());
    return index;
}

template <typename Node>
Result<AgentEvent, ReadError> payload_from(std::size_t index, const Node& node, ReadMode mode) {
    ReadContext ctx(mode);
    AgentEvent out;
    // The index comes straight from the caller here, not from a tag that was read. With 21
    // variants 0 to 20 pass, and 21 ends in an error instead of a read past the table.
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
    // The tag goes out without escaping, which holds as long as no entry of kTags contains a
    // quote, a backslash or a control character. For example, daemon_connection_changed(true)
    // gives {"type":"daemonConnectionChanged","data":true}.
    out.append(R"({"type":")");
    out.append(event.tag());
    out.append(R"(","data":)");
    // The codec is picked by payload type alone, so both task id lists are written the same way
    // and only the tag tells them apart.
    std::visit([&](const auto& payload) { Codec<std::remove_cvref_t<decltype(payload)>>::write(out, payload); },
               event.payload);
    out.push_back('}');
}

json::value AgentEvent::json_to_value(const AgentEvent& event) {
    json::object object;
    object.reserve(2);
    // "type" goes in before "data" to keep the member order of json_write.
    object.emplace(kTagMember, json::string(event.tag()));
    object.emplace(kDataMember, std::visit([](const auto& payload) {
        return Codec<std::remove_cvref_t<decltype(payload)>>::to_value(payload);
    }, event.payload));
    return object;
}

Result<std::size_t, ReadError> AgentEvent::variant_from_str(std::string_view tag) {
    // The node holds the address of this local, so it must not outlive the call; the result
    // carries only an index or an error.
    const json::value text(json::string{tag});
    return tag_from(ValueNode{&text}, ReadMode::value);
}

Result<std::size_t, ReadError> AgentEvent::variant_from_content_key(const json::value& tag) {
    return tag_from(ValueNode{&tag}, ReadMode::value);
}

Result<std::size_t, ReadError> AgentEvent::tag_from_content(const Content& tag) {
    // Buffered content may give the tag as a number, so 2 selects daemonConnectionChanged here.
    return tag_from(TapeNode{&tag.tape(), tag.index()}, ReadMode::content);
}

Result<AgentEvent, ReadError> AgentEvent::payload_from_value(std::size_t index, const json::value& data) {
    return payload_from(index, ValueNode{&data}, ReadMode::value);
}

Result<AgentEvent, ReadError> AgentEvent::payload_from_content(std::size_t index, const Content& data) {
    // Two indexes meet here: `index` names the variant, data.index() the place of the data on the
    // tape.
    return payload_from(index, TapeNode{&data.tape(), data.index()}, ReadMode::content);
}

}  // namespace quorvale::protocol
