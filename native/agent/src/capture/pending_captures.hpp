// pending_captures.hpp: the pending-capture queue (downloads waiting for the user's confirmation),
// the group-creation permit of each, and the record of capture outcomes, which the capture entry,
// the gateway's capture methods, the browser bridge and the management API share.
// The queue's lock is asynchronous but never held across a daemon call or a publication.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "base/result.hpp"
#include "ports/captures.hpp"
#include "protocol/agent_status.hpp"
#include "protocol/capture_request.hpp"
#include "protocol/download_request.hpp"

namespace quorvale::agent::capture {

namespace net = boost::asio;

using ports::CaptureConfirmError;
using ports::CaptureErrc;

// ---------------------------------------------------------------------------------------------
// The group-creation permit of one capture: one slot, taken without waiting.

class GroupPermit;

// GroupPermitHold: the taken slot; gives it back when destroyed.
class GroupPermitHold {
public:
    GroupPermitHold() = default;
    GroupPermitHold(GroupPermitHold&& other) noexcept : permit_(std::move(other.permit_)) {}
    GroupPermitHold& operator=(GroupPermitHold&& other) noexcept;
    ~GroupPermitHold() { release(); }
    bool holds() const noexcept { return permit_ != nullptr; }
    void release();

private:
    friend class GroupPermit;
    explicit GroupPermitHold(std::shared_ptr<GroupPermit> permit) : permit_(std::move(permit)) {}
    std::shared_ptr<GroupPermit> permit_;
};

class GroupPermit : public std::enable_shared_from_this<GroupPermit> {
public:
    // The slot, or an empty hold when it is taken.
    GroupPermitHold try_acquire();
    bool is_taken() const noexcept { return taken_.load(); }

private:
    friend class GroupPermitHold;
    std::atomic<bool> taken_{false};
};

// ---------------------------------------------------------------------------------------------
// PendingCaptures

struct PendingCapture {
    std::string transaction_id;
    protocol::DownloadRequest download;
    protocol::PendingCaptureDto dto;
    std::optional<protocol::CategoryRoute> route;
    std::shared_ptr<GroupPermit> group_permit;  // created on first use by agent.capture.createGroup
    // Confirmed, its task being created: hidden from clients and from find(), yet it keeps its
    // place (and its share of the queue's room) until the creation's outcome is known.
    bool resolving = false;
};

// PendingQueueGuard: the held queue lock with the entries in queue order (oldest first).
class PendingQueueGuard {
public:
    std::deque<PendingCapture>& entries() noexcept { return *entries_; }
    // The first entry with this transaction id (byte for byte) that is not being resolved, or the end.
    std::deque<PendingCapture>::iterator find(std::string_view transaction_id);
    // The entry with this transaction id that is being resolved, or the end.
    std::deque<PendingCapture>::iterator find_resolving(std::string_view transaction_id);
    // Whether `count` more entries holding `bytes` bytes fit beside those queued.
    bool has_room(std::size_t count, std::size_t bytes) const;
    void unlock() { guard_.unlock(); }

private:
    friend class PendingCaptures;
    PendingQueueGuard(async::AsyncLockGuard guard, std::deque<PendingCapture>* entries)
        : guard_(std::move(guard)), entries_(entries) {}
    async::AsyncLockGuard guard_;
    std::deque<PendingCapture>* entries_;
};

class PendingCaptures {
public:
    // Pending captures in all; one more fails with "capture confirmation queue is full".
    static constexpr std::size_t kCapacity = 1000;
    // The bytes their requests may hold together (protocol::request_bytes); a capture that would
    // go past it is refused as one past kCapacity is.
    static constexpr std::size_t kByteCapacity = 16 * 1024 * 1024;

    net::awaitable<PendingQueueGuard> lock();
    // The clients' view of every entry in queue order, copied under the lock; entries being
    // resolved are left out.
    net::awaitable<std::vector<protocol::PendingCaptureDto>> list();
    // Parks one capture at the end of the queue.
    net::awaitable<Result<void, CaptureConfirmError>> push(PendingCapture capture);

private:
    async::AsyncMutex mutex_;
    std::deque<PendingCapture> entries_;
};

// ---------------------------------------------------------------------------------------------
// CaptureOutcomes: the last 1024 outcomes by transaction, read by the browser bridge.

enum class CaptureOutcome : std::uint8_t { created = 0, declined = 1, failed = 2 };

class CaptureOutcomes {
public:
    static constexpr std::size_t kCapacity = 1024;

    void record(std::string transaction_id, CaptureOutcome outcome);
    // The latest outcome recorded for the transaction.
    std::optional<CaptureOutcome> lookup(std::string_view transaction_id) const;
    // The same for several transactions under one hold of the lock, so the answers agree.
    std::vector<std::optional<CaptureOutcome>> lookup_all(const std::vector<std::string>& transaction_ids) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, CaptureOutcome>> entries_;
};

}  // namespace quorvale::agent::capture
