// page_ahead_test.cpp: the pages written ahead of their requests, one after another, and dropped
// once the asker goes another way.
#include "vezazazoz/page_ahead.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace quorvale::vezazazoz {
namespace {

using protocol::TablePageParams;
using protocol::TableSection;

TablePageParams tasks_page(std::optional<std::string> cursor) {
    return TablePageParams{.section = TableSection::tasks, .cursor = std::move(cursor), .limit = std::nullopt};
}

// A table of `tasks_pages` task pages ("t1", "t2", ...) and one queue page; the writer notes every
// page it is asked to write.
class Writer {
public:
    explicit Writer(int tasks_pages) : tasks_pages_(tasks_pages) {}

    std::optional<PreparedPage> operator()(const TablePageParams& params) {
        {
            std::lock_guard lock(mutex_);
            written_.push_back(name(params));
        }
        PreparedPage page{.params = params, .stamp = 0, .result = std::make_shared<const std::string>("page " + name(params)), .next_cursor = std::nullopt};
        if (params.section == TableSection::tasks) {
            const int number = params.cursor ? std::stoi(params.cursor->substr(1)) : 0;
            if (number + 1 < tasks_pages_) page.next_cursor = "t" + std::to_string(number + 1);
        }
        return page;
    }

    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

    static std::string name(const TablePageParams& params) {
        return std::string(protocol::wire_name(params.section)) + " " + params.cursor.value_or("-");
    }

private:
    const int tasks_pages_;
    std::mutex mutex_;
    std::vector<std::string> written_;
};

TEST(PageAheadTest, PagesFollowOneAnotherIntoTheQueueAndAreTakenInTurn) {
    Writer writer(3);
    PageAhead ahead([&](const TablePageParams& params) { return writer(params); });
    ahead.prepare(tasks_page("t1"));
    // Each take waits for its page while it is being written.
    for (const auto* cursor : {"t1", "t2"}) {
        auto page = ahead.take(tasks_page(cursor));
        ASSERT_TRUE(page.has_value()) << cursor;
        EXPECT_EQ(*page->result, std::string("page tasks ") + cursor);
    }
    const TablePageParams queue{.section = TableSection::queue, .cursor = std::nullopt, .limit = std::nullopt};
    auto last = ahead.take(queue);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last->result, "page queue -");
    // After the queue's only page there is nothing to guess.
    EXPECT_EQ(writer.written(), (std::vector<std::string>{"tasks t1", "tasks t2", "queue -"}));
}

TEST(PageAheadTest, AskingForAnotherPageDropsWhatWasWrittenAhead) {
    Writer writer(100);
    PageAhead ahead([&](const TablePageParams& params) { return writer(params); });
    ahead.prepare(tasks_page("t1"));
    ASSERT_TRUE(ahead.take(tasks_page("t1")).has_value());
    // The asker turns back to an earlier page: no page written ahead answers it, and the ones
    // written after "t1" answer nothing any more.
    EXPECT_FALSE(ahead.take(tasks_page("t0")).has_value());
    EXPECT_FALSE(ahead.take(tasks_page("t2")).has_value());
    // A new guess starts again from its own page.
    ahead.prepare(tasks_page("t50"));
    auto page = ahead.take(tasks_page("t50"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page->result, "page tasks t50");
    // The writer never ran further ahead than its depth of the page last taken.
    for (const auto& name : writer.written()) {
        if (!name.starts_with("tasks t")) continue;
        const int number = std::stoi(name.substr(7));
        EXPECT_TRUE(number <= 1 + static_cast<int>(PageAhead::kDepth) || (number >= 50 && number <= 50 + static_cast<int>(PageAhead::kDepth)))
            << name;
    }
}

}  // namespace
}  // namespace quorvale::vezazazoz
