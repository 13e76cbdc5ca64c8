// connection_table.hpp: the listener's count of the connections that hold a descriptor without
// having proved anything (HTTP connections, WebSockets that sent no credential yet), with a total
// cap and a share per peer address. A connection over either cap does not wait: the one that has
// been silent longest (of the peer, or of all) is ended to make room, so a new client is always
// served and a flood of idle sockets never exhausts the process's descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "listener/transport_types.hpp"

namespace quorvale::agent::listener {

class ConnectionTable;

// ConnectionLease: one connection's place in the table, given back when destroyed.
class ConnectionLease {
public:
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease();

    // The connection just showed activity (bytes arrived, an answer went out): it moves to the
    // back of the eviction order.
    void touch();
    // While busy (its request is being answered) the connection is never chosen to make room.
    void set_busy(bool busy);
    // What ends the connection when it is chosen; replaces the earlier action. A connection chosen
    // before it had an action runs this one at once.
    void on_evict(std::function<void()> evict);
    // Whether it was chosen to make room.
    bool evicted() const;

private:
    friend class ConnectionTable;
    struct Node;
    ConnectionLease(std::shared_ptr<ConnectionTable> table, std::list<Node>::iterator node)
        : table_(std::move(table)), node_(node) {}
    std::shared_ptr<ConnectionTable> table_;
    std::list<Node>::iterator node_;
};

struct ConnectionLease::Node {
    std::pair<IpAddress::Family, std::array<std::uint8_t, 16>> peer;
    bool busy = false;
    bool evicted = false;
    std::function<void()> evict;
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    // `total` connections at most, `per_peer` of them from one address (both at least 1).
    static std::shared_ptr<ConnectionTable> create(std::size_t total, std::size_t per_peer);

    // Enters a new connection from `peer` (an IPv4 client of a dual-stack listener counts as its
    // IPv4 address). When the peer already holds its share, its longest-silent connection is
    // ended; otherwise, when the table is full, the longest-silent connection of any peer. A
    // connection that is busy is passed over; when every one is busy nothing is ended and the
    // new connection still enters.
    std::unique_ptr<ConnectionLease> admit(const IpAddress& peer);

    // Connections counted (those chosen to make room no longer count).
    std::size_t size() const;
    std::size_t total_limit() const noexcept { return total_; }
    std::size_t peer_limit() const noexcept { return per_peer_; }

    // Ends the longest-silent connection that is not busy, for an accept that failed for want of
    // a descriptor; false when there was none.
    bool evict_oldest();

private:
    friend class ConnectionLease;
    using Node = ConnectionLease::Node;
    ConnectionTable(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

    // Under the lock: marks the first candidate (of `peer` when given) and takes its action
    // (empty when it has none yet); nothing when no connection can be chosen.
    std::optional<std::function<void()>> choose_locked(const std::pair<IpAddress::Family, std::array<std::uint8_t, 16>>* peer);
    void uncount_locked(const Node& node);

    const std::size_t total_;
    const std::size_t per_peer_;
    mutable std::mutex mutex_;
    // Front: silent longest. Nodes chosen to make room stay until their lease goes.
    std::list<Node> order_;
    std::size_t counted_ = 0;
    std::map<std::pair<IpAddress::Family, std::array<std::uint8_t, 16>>, std::size_t> per_peer_count_;
};

}  // namespace quorvale::agent::listener
