// wait_list.hpp: the waiting core of every primitive of the kit.
// A waiter registers while its owner's mutex is held, so a wake-up can never slip in between
// the check and the wait; cancelling the awaiting operation unlinks it and ends the wait, with
// operation_aborted or, for a wait whose owner can tell a wake from a cancellation itself, quietly.
// A waiter may also be one member of a wait on several lists at once (wait_any.hpp): a wake of
// such a member that comes after another member ended the wait is declined, and wake_one then
// hands the wake to the next waiter, so no wake is spent on a wait that is already over.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace quorvale::async {

namespace net = boost::asio;
using boost::system::error_code;

namespace detail {

// The type-erased completion of one suspended wait.
class Completion {
public:
    virtual ~Completion() = default;
    // Resumes the waiter on its own executor; never runs it inline.
    virtual void complete(error_code ec) = 0;
};

// The completion shared by the members of one wait on several lists.
class WakeGroup {
public:
    virtual ~WakeGroup() = default;
    // Ends the wait as member `index`; false when the wait had already ended. Called with the
    // mutex of the member's list held (or with no list mutex at all), never while holding the
    // group's own lock, so the group may take its lock inside.
    virtual bool claim(std::size_t index, error_code ec) = 0;
};

template <typename Handler>
class HandlerCompletion final : public Completion {
public:
    explicit HandlerCompletion(Handler handler) : handler_(std::move(handler)) {}
    void complete(error_code ec) override {
        auto executor = net::get_associated_executor(handler_);
        net::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
    }

private:
    Handler handler_;
};

// WaitList: waiters of one condition of an owner object. Every call except the cancellation
// handler runs with the owner's mutex held; the cancellation handler takes that mutex itself.
class WaitList {
public:
    explicit WaitList(std::mutex& owner_mutex) : mutex_(owner_mutex) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Registers the calling coroutine, releases `lock` and suspends until woken. Throws
    // system_error(operation_aborted) when the awaiting operation is cancelled. `owner` keeps the
    // object holding this list alive for the cancellation handler; `tag` is free for the owner.
    net::awaitable<void> wait(std::unique_lock<std::mutex> lock, std::weak_ptr<const void> owner,
                              std::int64_t tag = 0) {
        return net::async_initiate<const net::use_awaitable_t<>&, void(error_code)>(
            Initiate{this, std::move(owner), tag, net::error::operation_aborted}, net::use_awaitable, std::move(lock));
    }

    // As wait, but a cancelled wait ends as a wake does, without an exception: a wait that loses a
    // race then costs no unwinding. Only for a waiter that tells the two apart by its owner's state
    // afterwards (or does not need to); an aborted task still ends at its next wait, where Asio
    // throws for the cancelled coroutine before the wait starts.
    net::awaitable<void> wait_quietly(std::unique_lock<std::mutex> lock, std::weak_ptr<const void> owner) {
        return net::async_initiate<const net::use_awaitable_t<>&, void(error_code)>(
            Initiate{this, std::move(owner), 0, error_code()}, net::use_awaitable, std::move(lock));
    }

    // Wakes the longest waiting waiter; false when there is none. A member of a wait that has
    // already ended declines and the wake goes on to the next waiter.
    bool wake_one() {
        while (!nodes_.empty()) {
            if (release(nodes_.front(), error_code())) return true;
        }
        return false;
    }

    // Wakes every waiter; returns how many took the wake.
    std::size_t wake_all() {
        std::size_t n = 0;
        while (!nodes_.empty()) {
            if (release(nodes_.front(), error_code())) ++n;
        }
        return n;
    }

    // Wakes the waiters whose tag satisfies `pred`.
    template <typename Pred>
    std::size_t wake_if(Pred pred) {
        std::size_t n = 0;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            auto node = *it++;
            if (pred(node->tag) && release(node, error_code())) ++n;
        }
        return n;
    }

    template <typename F>
    void for_each_tag(F f) const {
        for (const auto& node : nodes_) f(node->tag);
    }

    bool empty() const noexcept { return nodes_.empty(); }
    std::size_t size() const noexcept { return nodes_.size(); }
    std::mutex& mutex() const noexcept { return mutex_; }

    // One registration: a single waiter's completion, or a member of a wait on several lists.
    struct Node {
        std::unique_ptr<Completion> completion;
        std::shared_ptr<WakeGroup> group;
        std::size_t index = 0;
        std::list<std::shared_ptr<Node>>::iterator position;
        std::int64_t tag = 0;
        bool linked = false;
    };

    // Links member `index` of `group` (owner mutex held). The list keeps the node; the group
    // keeps only a weak reference, so a list that goes away with its owner frees it.
    std::shared_ptr<Node> link(std::shared_ptr<WakeGroup> group, std::size_t index, std::int64_t tag) {
        auto node = std::make_shared<Node>();
        node->group = std::move(group);
        node->index = index;
        node->tag = tag;
        node->linked = true;
        nodes_.push_back(node);
        node->position = std::prev(nodes_.end());
        return node;
    }

    // Takes a member out without waking anyone (owner mutex held); nothing when a wake took it.
    void unlink(const std::shared_ptr<Node>& node) {
        if (!node->linked) return;
        node->linked = false;
        nodes_.erase(node->position);
        node->group.reset();
    }

private:
    struct CancelHandler {
        WaitList* list;
        std::weak_ptr<const void> owner;
        std::weak_ptr<Node> node;
        error_code ends_with;

        void operator()(net::cancellation_type_t) const {
            auto keep_owner = owner.lock();
            auto keep_node = node.lock();
            if (!keep_owner || !keep_node) return;
            std::lock_guard lock(list->mutex_);
            if (keep_node->linked) list->release(keep_node, ends_with);
        }
    };

    struct Initiate {
        WaitList* list;
        std::weak_ptr<const void> owner;
        std::int64_t tag;
        // What a cancelled wait completes with.
        error_code cancelled_with;

        template <typename Handler>
        void operator()(Handler handler, std::unique_lock<std::mutex> lock) const {
            auto slot = net::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<Node>();
            node->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
            node->tag = tag;
            node->linked = true;
            list->nodes_.push_back(node);
            node->position = std::prev(list->nodes_.end());
            if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{list, owner, node, cancelled_with});
            lock.unlock();
        }
    };

    // Takes the node out and completes it; false when it was a member of a wait already over.
    bool release(std::shared_ptr<Node> node, error_code ec) {
        node->linked = false;
        nodes_.erase(node->position);
        if (node->group) {
            auto group = std::move(node->group);
            return group->claim(node->index, ec);
        }
        node->completion->complete(ec);
        node->completion.reset();
        return true;
    }

    std::mutex& mutex_;
    std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace detail

// WakeSource: one condition that a task can wait for together with others (wait_any.hpp), made
// by the primitive that owns the condition.
struct WakeSource {
    // Keeps the list alive while the wait registers on it.
    std::shared_ptr<const void> owner;
    detail::WaitList* list = nullptr;
    // Whether the condition holds now; called with the list's mutex held.
    bool (*ready)(void* subject, std::int64_t tag) = nullptr;
    // Consumes what made the condition hold (a stored permit, say) when the wait ends by finding
    // it ready; called with the list's mutex held. Null when there is nothing to consume.
    void (*take)(void* subject) = nullptr;
    void* subject = nullptr;
    std::int64_t tag = 0;
};

}  // namespace quorvale::async
