// wire.hpp: what travels on /api/v1/sync/items: the pull answer, the synced item, the push body
// and the push answer. A malformed item is skipped with a warning; it never fails a pull or push.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/record.hpp"
#include "protocol/tape.hpp"
#include "state/agent_state.hpp"

namespace quorvale::agent::sync {

namespace json = boost::json;

struct SyncItem {
    std::string key;
    json::value value;
    bool deleted = false;
    std::uint64_t version = 0;
    std::string device_id;
    std::optional<std::uint64_t> edited_at;

    bool operator==(const SyncItem&) const = default;
    QUORVALE_JSON_CODEC(SyncItem);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = SyncItem;
        return record("SyncItem",
                      field("key", &R::key),
                      field("value", &R::value, or_default),
                      field("deleted", &R::deleted, or_default),
                      field("version", &R::version),
                      field("deviceId", &R::device_id, or_default),
                      field("editedAt", &R::edited_at, or_default));
    }
};

// One element of a pulled answer's items (or of a push answer's conflicts), read as an item when
// the answer is read, so the answer's items are never held twice. Read from the answer's text, an
// element that names a member twice is no item. An element that does not read as an item is kept
// as it came, every member pair included, with the reason, for the warning that skips it.
struct PulledItem {
    std::optional<SyncItem> item;
    protocol::Content element;  // null while `item` holds the element
    std::string error;

    bool operator==(const PulledItem&) const = default;

    static constexpr bool json_custom = true;
    static bool json_read(const protocol::ValueNode& node, PulledItem& out, protocol::ReadContext& ctx);
    static bool json_read(const protocol::TapeNode& node, PulledItem& out, protocol::ReadContext& ctx);
    static void json_write(std::string& out, const PulledItem& pulled);
    static json::value json_to_value(const PulledItem& pulled);
};

struct PullResult {
    std::uint64_t revision = 0;
    bool resync = false;
    std::vector<PulledItem> items;

    bool operator==(const PullResult&) const = default;
    QUORVALE_JSON_CODEC(PullResult);

    static constexpr auto json_record() {
        using namespace protocol;
        using R = PullResult;
        return record("PullResult",
                      field("revision", &R::revision),
                      field("resync", &R::resync, or_default),
                      field("items", &R::items, or_default));
    }
};

// The elements that read as items, in order; each other one is logged ("skipping malformed sync
// item") and left out.
std::vector<SyncItem> decode_items(const std::vector<PulledItem>& elements);

// {deviceId, items: [{key, value, deleted, baseVersion, editedAt when known}]} in key order.
json::value push_body(const std::string& device_id, const std::map<std::string, state::PersistedSyncEntry>& batch);

struct PushAnswer {
    std::uint64_t revision = 0;
    std::vector<SyncItem> conflicts;
};

// The push answer's text: an object whose `revision` is a non-negative integer, else the protocol
// text. Its `conflicts`, when an array, are read element by element as the pulled items are.
Result<PushAnswer, std::string> read_push_answer(std::string_view answer);

}  // namespace quorvale::agent::sync
