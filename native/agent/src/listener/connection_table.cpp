// connection_table.cpp: the listener's connection caps and the choice of whom to end for room.
#include "listener/connection_table.hpp"

#include <algorithm>
#include <optional>

namespace quorvale::agent::listener {

namespace {

std::pair<IpAddress::Family, std::array<std::uint8_t, 16>> peer_key(const IpAddress& address) {
    const IpAddress plain = address.unmapped();
    return {plain.family, plain.bytes};
}

}  // namespace

std::shared_ptr<ConnectionTable> ConnectionTable::create(std::size_t total, std::size_t per_peer) {
    total = std::max<std::size_t>(total, 1);
    // The total is raised to 1 first because std::clamp needs its lower bound not above its upper
    // one: create(0, 50) gives 1 and 1.
    per_peer = std::clamp<std::size_t>(per_peer, 1, total);
    return std::shared_ptr<ConnectionTable>(new ConnectionTable(total, per_peer));
}

std::unique_ptr<ConnectionLease> ConnectionTable::admit(const IpAddress& peer) {
    const auto key = peer_key(peer);
    std::optional<std::function<void()>> victim;
    std::list<Node>::iterator node;
    {
        std::lock_guard lock(mutex_);
        auto& mine = per_peer_count_[key];
        // Choosing comes before the insertion, so the new connection is never its own victim. With
        // a total of 3 and a share of 2, a peer's third connection uncounts its oldest idle one,
        // and the insertion brings the count back.
        if (mine >= per_peer_) victim = choose_locked(&key);
        // A peer whose connections are all busy still leaves the table to its total cap.
        if (!victim && counted_ >= total_) victim = choose_locked(nullptr);
        node = order_.insert(order_.end(), Node{.peer = key});
        ++counted_;
        // Looked up afresh: choose_locked may have erased this peer's entry on reaching zero,
        // which leaves `mine` dangling.
        ++per_peer_count_[key];
    }
    // Outside the lock: the action may post to the victim's executor, or end it at once.
    if (victim && *victim) (*victim)();
    return std::unique_ptr<ConnectionLease>(new ConnectionLease(shared_from_this(), node));
}

std::optional<std::function<void()>> ConnectionTable::choose_locked(
    const std::pair<IpAddress::Family, std::array<std::uint8_t, 16>>* peer) {
    for (auto& node : order_) {
        if (node.busy || node.evicted) continue;
        if (peer != nullptr && node.peer != *peer) continue;
        node.evicted = true;
        // The place is freed now, not when the lease goes, so the caps may be met while the victim
        // still closes. The flag set above stops a second choice and a second uncount.
        uncount_locked(node);
        // An action not set yet runs when it is set (ConnectionLease::on_evict).
        return std::exchange(node.evict, nullptr);
    }
    return std::nullopt;
}

void ConnectionTable::uncount_locked(const Node& node) {
    --counted_;
    auto found = per_peer_count_.find(node.peer);
    // Erasing at zero keeps the map to peers with counted connections.
    if (found != per_peer_count_.end() && --found->second == 0) per_peer_count_.erase(found);
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return counted_;
}

bool ConnectionTable::evict_oldest() {
    std::optional<std::function<void()>> victim;
    {
        std::lock_guard lock(mutex_);
        victim = choose_locked(nullptr);
    }
    if (victim && *victim) (*victim)();
    // True also when the victim had no action yet; its end then waits for on_evict.
    return victim.has_value();
}

// ---- ConnectionLease ----

ConnectionLease::~ConnectionLease() {
    std::lock_guard lock(table_->mutex_);
    // An evicted node was already uncounted when chosen.
    if (!node_->evicted) table_->uncount_locked(*node_);
    table_->order_.erase(node_);
}

void ConnectionLease::touch() {
    std::lock_guard lock(table_->mutex_);
    // Splicing relinks the node in place, so `node_` stays valid.
    table_->order_.splice(table_->order_.end(), table_->order_, node_);
}

void ConnectionLease::set_busy(bool busy) {
    std::lock_guard lock(table_->mutex_);
    node_->busy = busy;
    if (!busy) table_->order_.splice(table_->order_.end(), table_->order_, node_);
}

void ConnectionLease::on_evict(std::function<void()> evict) {
    {
        std::lock_guard lock(table_->mutex_);
        if (!node_->evicted) {
            node_->evict = std::move(evict);
            return;
        }
    }
    // Runs after the mutex is released, since an action that calls back into the table would
    // otherwise deadlock.
    if (evict) evict();
}

bool ConnectionLease::evicted() const {
    std::lock_guard lock(table_->mutex_);
    return node_->evicted;
}

}  // namespace quorvale::agent::listener
