// page_ahead.hpp: the table pages an asker will most likely want next, written on a thread of its
// own while the last one travels, so that a large table leaves at the pace of the link.
// Only a guess: whoever takes a written page checks it against the tables before answering with it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/table_page.hpp"

namespace quorvale::vezazazoz {

// One page written ahead, with the state of the tables it was written from.
struct PreparedPage {
    protocol::TablePageParams params;  // the request it answers
    std::uint64_t stamp = 0;           // of the tables it was written from
    // The text of the answer's "result" member: shared, as a page kept for later answers is.
    std::shared_ptr<const std::string> result;
    std::optional<std::string> next_cursor;
};

// The request that most likely follows a page: the same section from the page's cursor, and after
// the last page of tasks the first page of the queue.
std::optional<protocol::TablePageParams> page_after(const protocol::TablePageParams& asked,
                                                   const std::optional<std::string>& next_cursor);

class PageAhead {
public:
    // Writes the page `params` names, or nothing when the tables cannot be paged ahead now.
    using Writer = std::function<std::optional<PreparedPage>(const protocol::TablePageParams&)>;
    // Pages kept written ahead at most: enough for the writer to stay ahead of an asker that reads
    // as fast as it writes.
    static constexpr std::size_t kDepth = 4;

    explicit PageAhead(Writer writer);
    // Waits for the page being written, if any.
    ~PageAhead();
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    // Starts writing the pages from the one `params` names on, each followed by the page after it;
    // pages written for an earlier guess are dropped.
    void prepare(protocol::TablePageParams params);
    // The page written for `params`, waited for while it is being written; nothing when the guess
    // was another page, which drops the pages written so far. The caller must not hold what the
    // writer takes (the engine's lock).
    std::optional<PreparedPage> take(const protocol::TablePageParams& params);

private:
    void run();

    Writer writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<protocol::TablePageParams> next_;     // the guess to write next
    std::optional<protocol::TablePageParams> writing_;  // the guess being written
    std::deque<PreparedPage> ready_;                    // in the order they follow one another
    std::uint64_t generation_ = 0;                      // of the guesses: a new one drops older pages
    bool stopping_ = false;
    // Started by the first guess: an engine that is never paged keeps no thread for it.
    std::thread thread_;
};

}  // namespace quorvale::vezazazoz
