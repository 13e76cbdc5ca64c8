// page_ahead.cpp: the table pages an asker will most likely want next, written on a thread of
// their own. One guess at a time: a newer guess replaces an older one and the pages it led to.
#include "vezazazoz/page_ahead.hpp"

namespace quorvale::vezazazoz {

std::optional<protocol::TablePageParams> page_after(const protocol::TablePageParams& asked,
                                                   const std::optional<std::string>& next_cursor) {
    if (next_cursor) return protocol::TablePageParams{.section = asked.section, .cursor = next_cursor, .limit = asked.limit};
    if (asked.section != protocol::TableSection::tasks) return std::nullopt;
    return protocol::TablePageParams{.section = protocol::TableSection::queue, .cursor = std::nullopt, .limit = asked.limit};
}

PageAhead::PageAhead(Writer writer) : writer_(std::move(writer)) {}

PageAhead::~PageAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PageAhead::prepare(protocol::TablePageParams params) {
    {
        std::lock_guard lock(mutex_);
        next_ = std::move(params);
        ready_.clear();
        ++generation_;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

std::optional<PreparedPage> PageAhead::take(const protocol::TablePageParams& params) {
    std::unique_lock lock(mutex_);
    // The page asked for is about to be written or being written: waiting costs less than writing
    // it a second time against the writer for the tables.
    changed_.wait(lock, [&] {
        if (stopping_ || (!ready_.empty() && ready_.front().params == params)) return true;
        return next_ != params && writing_ != params;
    });
    if (ready_.empty() || ready_.front().params != params) {
        // Another page than the guess: what was written from it is of no use.
        ready_.clear();
        next_.reset();
        ++generation_;
        return std::nullopt;
    }
    auto page = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room for the writer
    return page;
}

void PageAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (next_ && ready_.size() < kDepth); });
        if (stopping_) return;
        writing_ = std::exchange(next_, std::nullopt);
        const auto generation = generation_;
        lock.unlock();
        auto page = writer_(*writing_);
        lock.lock();
        // A newer guess, given meanwhile, makes this page worthless.
        if (generation == generation_ && page) {
            next_ = page_after(page->params, page->next_cursor);
            ready_.push_back(std::move(*page));
        }
        writing_.reset();
        changed_.notify_all();
    }
}

}  // namespace quorvale::vezazazoz
