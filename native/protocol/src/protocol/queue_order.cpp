// queue_order.cpp: the daemon's queue order records and the merge of an order change.
// The codecs come from the member tables; apply_order_change is the one algorithm here.
#include "protocol/queue_order.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(QueueOrderEntryDto)
QUORVALE_JSON_CODEC_IMPL(QueuePositionDto)

namespace {

// Of several rows for one task the last in `added` counts: walking backwards, the first met wins.
// The rows come out sorted by key; rows with equal keys stay in the reverse of their sequence.
std::vector<const QueueOrderEntryDto*> rows_to_insert(const std::vector<QueueOrderEntryDto>& added) {
    std::vector<const QueueOrderEntryDto*> rows;
    rows.reserve(added.size());
    std::unordered_set<std::string_view> met;
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
        if (met.insert(it->task_id).second) rows.push_back(&*it);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->order < b->order; });
    return rows;
}

void renumber(std::vector<QueuePositionDto>& positions) {
    constexpr std::size_t kLast = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i].position = static_cast<std::int32_t>(std::min(i + 1, kLast));
    }
}

}  // namespace

void QueuePositionDto::apply_order_change(std::vector<QueuePositionDto>& positions,
                                          const std::vector<std::string>& removed,
                                          const std::vector<QueueOrderEntryDto>& added) {
    if (removed.empty() && added.empty()) {
        renumber(positions);
        return;
    }

    std::unordered_set<std::string_view> dropped(removed.begin(), removed.end());
    for (const auto& row : added) dropped.insert(row.task_id);
    std::vector<QueuePositionDto> kept;
    kept.reserve(positions.size() + added.size());
    for (auto& entry : positions) {
        if (!dropped.contains(entry.task_id)) kept.push_back(std::move(entry));
    }

    // One walk merges the rows in, also when the kept list is not sorted (a daemon's list is taken
    // as received): before each entry go the pending rows whose key is strictly below the entry's.
    const auto rows = rows_to_insert(added);
    std::vector<QueuePositionDto> merged;
    merged.reserve(kept.size() + rows.size());
    auto next_row = rows.begin();
    for (auto& entry : kept) {
        for (; next_row != rows.end() && (*next_row)->order < entry.order; ++next_row) {
            merged.push_back({(*next_row)->task_id, 0, (*next_row)->order});
        }
        merged.push_back(std::move(entry));
    }
    for (; next_row != rows.end(); ++next_row) merged.push_back({(*next_row)->task_id, 0, (*next_row)->order});

    positions = std::move(merged);
    renumber(positions);
}

}  // namespace quorvale::protocol
