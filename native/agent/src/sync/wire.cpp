// wire.cpp: reading pulled items and push answers, writing push bodies.
#include "sync/wire.hpp"

#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"
#include "sync/log_target.hpp"

namespace quorvale::agent::sync {

QUORVALE_JSON_CODEC_IMPL(SyncItem)
QUORVALE_JSON_CODEC_IMPL(PullResult)

namespace {

// The element is written back to JSON text, so the log shows what was refused beside the reason.
void warn_malformed(const protocol::Content& element, const std::string& error) {
    std::string text;
    element.write_json(text);
    kLog.warn("skipping malformed sync item", {{"error", error}, {"item", text}});
}

}  // namespace

// Reads from an already parsed value. It returns true even for a malformed element, because false
// would fail the list around it; the failure is kept in `error` and `element` instead. `out` is
// reset first so that a reused object carries no old item or error into the new result.
bool PulledItem::json_read(const protocol::ValueNode& node, PulledItem& out, protocol::ReadContext&) {
    out = PulledItem{};
    auto item = SyncItem::from_value(*node.v);
    if (item) {
        out.item = std::move(item).value();
        return true;
    }
    out.error = item.error().display();
    out.element = protocol::Content::from_value(*node.v);
    return true;
}

bool PulledItem::json_read(const protocol::TapeNode& node, PulledItem& out, protocol::ReadContext& ctx) {
    out = PulledItem{};
    // Read on the answer's own tape, where a member given twice is still there to be refused. The
    // item's failure is its own: the answer reads on.
    protocol::ReadContext item_ctx(protocol::ReadMode::content);
    // Decoded into a local first: a read that fails halfway leaves `out.item` empty, and an empty
    // `item` is how the other functions here recognise a malformed element.
    SyncItem item{};
    if (protocol::Codec<SyncItem>::read(node, item, item_ctx)) {
        out.item = std::move(item);
        return true;
    }
    out.error = item_ctx.take_error().display();
    // Uses the answer's own `ctx`, not `item_ctx`: failing to keep the raw element is the one case
    // that makes this overload return false.
    return protocol::content_of(node, out.element, ctx);
}

// Writes whichever form is held, so a malformed element goes out again as the content it was kept
// as.
void PulledItem::json_write(std::string& out, const PulledItem& pulled) {
    if (pulled.item) {
        pulled.item->write_json(out);
    } else {
        pulled.element.write_json(out);
    }
}

json::value PulledItem::json_to_value(const PulledItem& pulled) {
    return pulled.item ? pulled.item->to_value() : pulled.element.to_value();
}

// Takes copies, since the input is const; the input keeps its items.
std::vector<SyncItem> decode_items(const std::vector<PulledItem>& elements) {
    std::vector<SyncItem> out;
    out.reserve(elements.size());
    for (const auto& pulled : elements) {
        if (pulled.item) {
            out.push_back(*pulled.item);
        } else {
            warn_malformed(pulled.element, pulled.error);
        }
    }
    return out;
}


json::value push_body(const std::string& device_id, const std::map<std::string, state::PersistedSyncEntry>& batch) {
    json::array items;
    items.reserve(batch.size());
    for (const auto& [key, entry] : batch) {
        json::object item;
        item.emplace("key", key);
        item.emplace("value", entry.value);
        item.emplace("deleted", entry.deleted);
        // The entry's stored version travels as `baseVersion`, whereas a pulled item names its own
        // `version`.
        item.emplace("baseVersion", entry.version);
        // Left out when unknown rather than sent as null. The test is for presence, so a known
        // time of 0 is still sent.
        if (entry.edited_at_ms) item.emplace("editedAt", *entry.edited_at_ms);
        items.push_back(std::move(item));
    }
    json::object body;
    body.emplace("deviceId", device_id);
    body.emplace("items", std::move(items));
    return body;
}

Result<PushAnswer, std::string> read_push_answer(std::string_view answer) {
    auto parsed = protocol::Content::parse(answer);
    if (!parsed || parsed->root().kind != protocol::TokenKind::object_begin) {
        return Err(std::string("sync push returned no revision"));
    }
    const protocol::Tape& tape = parsed->tape();
    // The members as a parsed value would hold them: the last of a repeated name counts.
    std::optional<std::uint32_t> revision;
    std::optional<std::uint32_t> conflicts;
    // Token `i` is a member name and `i + 1` its value; `next(i + 1)` steps over the whole value,
    // so a `revision` nested inside a conflict is not mistaken for the answer's own. The loop must
    // run to the end for the last name to win: {"revision":3,"revision":5} gives 5.
    for (std::uint32_t i = parsed->index() + 1; !tape.tokens[i].is_end(); i = tape.next(i + 1)) {
        const std::string_view key = tape.tokens[i].text();
        if (key == "revision") revision = i + 1;
        if (key == "conflicts") conflicts = i + 1;
    }
    // Checked on the last occurrence alone: a valid revision followed by "revision":null is
    // refused.
    if (!revision || tape.tokens[*revision].kind != protocol::TokenKind::u64) {
        return Err(std::string("sync push returned no revision"));
    }
    PushAnswer out;
    out.revision = tape.tokens[*revision].u;
    // Conflicts are optional: when they are absent, not an array or unreadable as a list, the list
    // stays empty and the push still counts as answered.
    if (conflicts && tape.tokens[*conflicts].kind == protocol::TokenKind::array_begin) {
        auto elements = protocol::from_content<std::vector<PulledItem>>(protocol::Content::copy_of(tape, *conflicts));
        if (elements) out.conflicts = decode_items(elements.value());
    }
    return out;
}

}  // namespace quorvale::agent::sync
