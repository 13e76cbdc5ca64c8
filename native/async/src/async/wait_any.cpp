// wait_any.cpp: one wait on several wake sources at once.
// Lock order: a list's mutex, then the wait's own. A wake calls claim with its list's mutex
// held; the unlinking after the wait ended takes the list mutexes one at a time and never while
// holding the wait's mutex, so two lists woken from two threads cannot deadlock.
#include "async/wait_any.hpp"

#include <random>

namespace quorvale::async::detail {

bool WaitAnyState::claim(std::size_t index, error_code ec) {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    index_ = index;
    error_ = ec;
    // While registering, start() is still reading the members: it resumes once it is done.
    if (!registering_) resume();
    return true;
}

bool WaitAnyState::claimed() {
    std::lock_guard lock(mutex_);
    return claimed_;
}

void WaitAnyState::start(std::span<const WakeSource> sources, Clock* clock, Clock::time_point deadline,
                         const net::any_io_executor& executor, std::size_t first) {
    const std::size_t count = sources.size();
    const std::size_t places = count + (clock != nullptr ? 1 : 0);
    for (std::size_t step = 0; step < places && !claimed(); ++step) {
        const std::size_t place = (first + step) % places;
        if (place < count) {
            enrol(sources[place], place);
        } else {
            arm_deadline(*clock, deadline, executor, count);
        }
    }
    std::lock_guard lock(mutex_);
    registering_ = false;
    if (claimed_) resume();
}

void WaitAnyState::arm_deadline(Clock& clock, Clock::time_point deadline, const net::any_io_executor& executor,
                                std::size_t index) {
    if (auto source = clock.deadline_source(deadline)) {
        enrol(*source, index);
    } else if (deadline <= clock.now()) {
        claim(index, error_code());
    } else {
        timer_.emplace(executor, deadline);
        timer_->async_wait([self = shared_from_this(), index](error_code ec) {
            if (!ec) self->claim(index, error_code());
        });
    }
}


void WaitAnyState::enrol(const WakeSource& source, std::size_t index) {
    std::lock_guard lock(source.list->mutex());
    if (source.ready(source.subject, source.tag)) {
        // Consumed only by the wait it ends: one that another source ended leaves it for others.
        if (claim(index, error_code()) && source.take != nullptr) source.take(source.subject);
        return;
    }
    members_[member_count_++] = Member{source.owner, source.list, source.list->link(shared_from_this(), index, source.tag)};
}

void WaitAnyState::unlink_members() {
    for (std::size_t i = 0; i < member_count_; ++i) {
        Member& member = members_[i];
        auto owner = member.owner.lock();
        auto node = member.node.lock();
        // A node that a wake took out is gone already; a list whose owner is gone took its nodes along.
        if (!owner || !node) continue;
        std::lock_guard lock(member.list->mutex());
        member.list->unlink(node);
    }
    member_count_ = 0;
    if (timer_) timer_->cancel();
}

}  // namespace quorvale::async::detail

namespace quorvale::async {

std::size_t random_first(std::size_t places) {
    thread_local std::minstd_rand random(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, places - 1)(random);
}

}  // namespace quorvale::async
