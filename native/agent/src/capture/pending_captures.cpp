// pending_captures.cpp: the pending-capture queue, the group-creation permit and the outcome record.
// Entries keep their order when one is removed; outcomes drop the oldest once 1024 are held.
#include "capture/pending_captures.hpp"

#include <algorithm>

namespace quorvale::agent::capture {

// Guards the pending queue with an awaited mutex and the outcome record with an ordinary one, and
// hands out the group permit through an atomic flag. Code that adds to the queue asks has_room and
// pushes under the same hold of the lock, as push does, because the answer is stale once the lock
// is gone. A hold keeps its permit's slot until it is released, assigned over or destroyed.
GroupPermitHold& GroupPermitHold::operator=(GroupPermitHold&& other) noexcept {
    if (this != &other) {
        release();
        permit_ = std::move(other.permit_);
    }
    return *this;
}

void GroupPermitHold::release() {
    // Moving the pointer out first empties the hold, so a second release, or the destructor after
    // it, finds null and cannot free a slot that someone else has taken since.
    if (auto permit = std::move(permit_)) permit->taken_.store(false);
}

GroupPermitHold GroupPermit::try_acquire() {
    bool expected = false;
    // Of several concurrent callers just one swaps false for true; the others get an empty hold at
    // once.
    if (!taken_.compare_exchange_strong(expected, true)) return GroupPermitHold();
    // The hold shares ownership, so the permit lives on even if its queue entry is removed; this
    // needs a permit that is itself owned by a shared_ptr.
    return GroupPermitHold(shared_from_this());
}

std::deque<PendingCapture>::iterator PendingQueueGuard::find(std::string_view transaction_id) {
    return std::find_if(entries_->begin(), entries_->end(), [&](const PendingCapture& entry) {
        return !entry.resolving && entry.transaction_id == transaction_id;
    });
}

std::deque<PendingCapture>::iterator PendingQueueGuard::find_resolving(std::string_view transaction_id) {
    return std::find_if(entries_->begin(), entries_->end(), [&](const PendingCapture& entry) {
        return entry.resolving && entry.transaction_id == transaction_id;
    });
}

bool PendingQueueGuard::has_room(std::size_t count, std::size_t bytes) const {
    // The queue's size is capped before the subtraction because the unsigned difference would
    // otherwise wrap. With 998 entries 2 more fit and 3 do not.
    if (count > PendingCaptures::kCapacity - std::min(entries_->size(), PendingCaptures::kCapacity)) return false;
    // Summed afresh: the queue is short, and every path that changes it stays free to do so.
    std::size_t held = 0;
    for (const auto& entry : *entries_) held += protocol::request_bytes(entry.download);
    return bytes <= PendingCaptures::kByteCapacity - std::min(held, PendingCaptures::kByteCapacity);
}

net::awaitable<PendingQueueGuard> PendingCaptures::lock() {
    auto guard = co_await mutex_.lock();
    co_return PendingQueueGuard(std::move(guard), &entries_);
}

net::awaitable<std::vector<protocol::PendingCaptureDto>> PendingCaptures::list() {
    auto guard = co_await mutex_.lock();
    std::vector<protocol::PendingCaptureDto> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        if (!entry.resolving) out.push_back(entry.dto);
    }
    co_return out;
}

net::awaitable<Result<void, CaptureConfirmError>> PendingCaptures::push(PendingCapture capture) {
    auto queue = co_await lock();
    if (!queue.has_room(1, protocol::request_bytes(capture.download))) {
        co_return Err(CaptureConfirmError::of(CaptureErrc::queue_full));
    }
    entries_.push_back(std::move(capture));
    co_return Result<void, CaptureConfirmError>();
}

void CaptureOutcomes::record(std::string transaction_id, CaptureOutcome outcome) {
    std::lock_guard lock(mutex_);
    // Dropped before adding, so the record stays within kCapacity; a repeated transaction id takes
    // a place of its own and does not replace the earlier one.
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.emplace_back(std::move(transaction_id), outcome);
}

namespace {

std::optional<CaptureOutcome> newest_outcome(const std::deque<std::pair<std::string, CaptureOutcome>>& entries,
                                             std::string_view transaction_id) {
    // Searched from the back, because an id may be recorded more than once and the latest outcome
    // counts.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->first == transaction_id) return it->second;
    }
    return std::nullopt;
}

}  // namespace

std::optional<CaptureOutcome> CaptureOutcomes::lookup(std::string_view transaction_id) const {
    std::lock_guard lock(mutex_);
    return newest_outcome(entries_, transaction_id);
}

std::vector<std::optional<CaptureOutcome>> CaptureOutcomes::lookup_all(const std::vector<std::string>& transaction_ids) const {
    std::lock_guard lock(mutex_);
    std::vector<std::optional<CaptureOutcome>> out;
    out.reserve(transaction_ids.size());
    for (const auto& id : transaction_ids) out.push_back(newest_outcome(entries_, id));
    return out;
}

std::size_t CaptureOutcomes::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quorvale::agent::capture
