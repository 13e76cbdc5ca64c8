// wait_list.hpp: the waiting core of every primitive of the kit.
// A waiter registers while its owner's mutex is held, so a wake-up can never slip in between
// the check and the wait; cancelling the awaiting operation unlinks it and ends the wait.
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
            Initiate{this, std::move(owner), tag}, net::use_awaitable, std::move(lock));
    }

    // Wakes the longest waiting waiter; false when there is none.
    bool wake_one() {
        if (nodes_.empty()) return false;
        release(nodes_.front(), error_code());
        return true;
    }

    // Wakes every waiter; returns how many.
    std::size_t wake_all() {
        std::size_t n = 0;
        while (!nodes_.empty()) {
            release(nodes_.front(), error_code());
            ++n;
        }
        return n;
    }

    // Wakes the waiters whose tag satisfies `pred`.
    template <typename Pred>
    std::size_t wake_if(Pred pred) {
        std::size_t n = 0;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            auto node = *it++;
            if (pred(node->tag)) {
                release(node, error_code());
                ++n;
            }
        }
        return n;
    }

    template <typename F>
    void for_each_tag(F f) const {
        for (const auto& node : nodes_) f(node->tag);
    }

    bool empty() const noexcept { return nodes_.empty(); }
    std::size_t size() const noexcept { return nodes_.size(); }

private:
    struct Node {
        std::unique_ptr<Completion> completion;
        std::list<std::shared_ptr<Node>>::iterator position;
        std::int64_t tag = 0;
        bool linked = false;
    };

    struct CancelHandler {
        WaitList* list;
        std::weak_ptr<const void> owner;
        std::weak_ptr<Node> node;

        void operator()(net::cancellation_type_t) const {
            auto keep_owner = owner.lock();
            auto keep_node = node.lock();
            if (!keep_owner || !keep_node) return;
            std::lock_guard lock(list->mutex_);
            if (keep_node->linked) list->release(keep_node, net::error::operation_aborted);
        }
    };

    struct Initiate {
        WaitList* list;
        std::weak_ptr<const void> owner;
        std::int64_t tag;

        template <typename Handler>
        void operator()(Handler handler, std::unique_lock<std::mutex> lock) const {
            auto slot = net::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<Node>();
            node->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
            node->tag = tag;
            node->linked = true;
            list->nodes_.push_back(node);
            node->position = std::prev(list->nodes_.end());
            if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{list, owner, node});
            lock.unlock();
        }
    };

    void release(std::shared_ptr<Node> node, error_code ec) {
        node->linked = false;
        nodes_.erase(node->position);
        node->completion->complete(ec);
        node->completion.reset();
    }

    std::mutex& mutex_;
    std::list<std::shared_ptr<Node>> nodes_;
};

}  // namespace detail
}  // namespace quorvale::async
