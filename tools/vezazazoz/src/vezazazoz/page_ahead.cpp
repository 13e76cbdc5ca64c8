// page_ahead.cpp: the table page an asker will most likely want next, written on a thread of its own.
// One guess at a time: a newer guess replaces an older one, written or not.
#include "vezazazoz/page_ahead.hpp"

namespace quorvale::vezazazoz {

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
        wanted_ = std::move(params);
        ready_.reset();
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
}

std::optional<PreparedPage> PageAhead::take(const protocol::TablePageParams& params) {
    std::unique_lock lock(mutex_);
    // The page asked for is about to be written or being written: waiting costs less than writing
    // it a second time against the writer for the tables.
    changed_.wait(lock, [&] { return stopping_ || (wanted_ != params && writing_ != params); });
    if (!ready_ || ready_->params != params) return std::nullopt;
    auto page = std::move(ready_);
    ready_.reset();
    return page;
}

void PageAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || wanted_.has_value(); });
        if (stopping_) return;
        writing_ = std::exchange(wanted_, std::nullopt);
        lock.unlock();
        auto page = writer_(*writing_);
        lock.lock();
        // A newer guess, already waiting, makes this page worthless.
        if (!wanted_) ready_ = std::move(page);
        writing_.reset();
        changed_.notify_all();
    }
}

}  // namespace quorvale::vezazazoz
