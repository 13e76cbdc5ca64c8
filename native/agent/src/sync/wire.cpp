// wire.cpp: reading pulled items and push answers, writing push bodies.
#include "sync/wire.hpp"

#include "protocol/codec.hpp"
#include "protocol/json_writer.hpp"
#include "sync/log_target.hpp"

namespace quorvale::agent::sync {

QUORVALE_JSON_CODEC_IMPL(SyncItem)
QUORVALE_JSON_CODEC_IMPL(PullResult)

namespace {

void warn_malformed(const json::value& element, const std::string& error) {
    std::string text;
    protocol::json_writer::value(text, element);
    kLog.warn("skipping malformed sync item", {{"error", error}, {"item", text}});
}

// `Element` is a json::value taken as it is, or one the reader may keep.
template <typename Element>
void read_pulled(Element&& element, PulledItem& out) {
    out = PulledItem{};
    auto item = SyncItem::from_value(element);
    if (item) {
        out.item = std::move(item).value();
        return;
    }
    out.error = item.error().display();
    out.element = std::forward<Element>(element);
}

}  // namespace

bool PulledItem::json_read(const protocol::ValueNode& node, PulledItem& out, protocol::ReadContext&) {
    read_pulled(*node.v, out);
    return true;
}

bool PulledItem::json_read(const protocol::TapeNode& node, PulledItem& out, protocol::ReadContext& ctx) {
    json::value element;
    if (!protocol::value_of(node, element, ctx)) return false;
    read_pulled(std::move(element), out);
    return true;
}

void PulledItem::json_write(std::string& out, const PulledItem& pulled) {
    if (pulled.item) {
        pulled.item->write_json(out);
    } else {
        protocol::json_writer::value(out, pulled.element);
    }
}

json::value PulledItem::json_to_value(const PulledItem& pulled) {
    return pulled.item ? pulled.item->to_value() : pulled.element;
}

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

std::vector<SyncItem> decode_items(const json::array& elements) {
    std::vector<SyncItem> out;
    out.reserve(elements.size());
    for (const auto& element : elements) {
        auto item = SyncItem::from_value(element);
        if (item) {
            out.push_back(std::move(item).value());
        } else {
            warn_malformed(element, item.error().display());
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
        item.emplace("baseVersion", entry.version);
        if (entry.edited_at_ms) item.emplace("editedAt", *entry.edited_at_ms);
        items.push_back(std::move(item));
    }
    json::object body;
    body.emplace("deviceId", device_id);
    body.emplace("items", std::move(items));
    return body;
}

Result<PushAnswer, std::string> read_push_answer(const json::value& answer) {
    const auto* object = answer.if_object();
    const json::value* revision = object ? object->if_contains("revision") : nullptr;
    PushAnswer out;
    if (revision != nullptr && revision->is_uint64()) {
        out.revision = revision->get_uint64();
    } else if (revision != nullptr && revision->is_int64() && revision->get_int64() >= 0) {
        out.revision = static_cast<std::uint64_t>(revision->get_int64());
    } else {
        return Err(std::string("sync push returned no revision"));
    }
    if (const auto* conflicts = object->if_contains("conflicts"); conflicts && conflicts->is_array()) {
        out.conflicts = decode_items(conflicts->get_array());
    }
    return out;
}

}  // namespace quorvale::agent::sync
