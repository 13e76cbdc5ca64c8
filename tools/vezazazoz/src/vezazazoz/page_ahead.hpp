// page_ahead.hpp: the table page an asker will most likely want next, written on a thread of its
// own while the last one travels, so that a large table leaves at the pace of the link.
// Only a guess: whoever takes a written page checks it against the tables before answering with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol/table_page.hpp"

namespace quorvale::vezazazoz {

// One page written ahead, with the state of the tables it was written from.
struct PreparedPage {
    protocol::TablePageParams params;  // the request it answers
    std::string epoch;
    std::uint64_t sequence = 0;
    std::string result;  // the text of the answer's "result" member
    std::optional<std::string> next_cursor;
};

class PageAhead {
public:
    // Writes the page `params` names, or nothing when the tables cannot be paged ahead now.
    using Writer = std::function<std::optional<PreparedPage>(const protocol::TablePageParams&)>;

    explicit PageAhead(Writer writer);
    // Waits for the page being written, if any.
    ~PageAhead();
    PageAhead(const PageAhead&) = delete;
    PageAhead& operator=(const PageAhead&) = delete;

    // Starts writing the page `params` names; a page written for an earlier guess is dropped.
    void prepare(protocol::TablePageParams params);
    // The page written for `params`, waited for while it is being written; nothing when the last
    // guess was another page. The caller must not hold what the writer takes (the engine's lock).
    std::optional<PreparedPage> take(const protocol::TablePageParams& params);

private:
    void run();

    Writer writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<protocol::TablePageParams> wanted_;   // the guess not begun yet
    std::optional<protocol::TablePageParams> writing_;  // the guess being written
    std::optional<PreparedPage> ready_;
    bool stopping_ = false;
    // Started by the first guess: an engine that is never paged keeps no thread for it.
    std::thread thread_;
};

}  // namespace quorvale::vezazazoz
