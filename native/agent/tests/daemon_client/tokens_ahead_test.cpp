#include "daemon_client/tokens_ahead.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "async/notify.hpp"
#include "protocol/table_page.hpp"
#include "test_runtime.hpp"

namespace quorvale::agent::daemon_client {
namespace {

using testing::make_runtime;
using testing::run;

// A link whose messages are all read already, as a burst of pages leaves them; its end stays, and
// every read after it sees it again.
class ReadLink final : public LinkSocket {
public:
    explicit ReadLink(std::vector<LinkMessage> messages) : messages_(messages.begin(), messages.end()) {}

    net::awaitable<LinkMessage> read() override {
        for (;;) {
            if (auto message = try_read()) co_return std::move(*message);
            co_await arrived_.notified();
        }
    }
    std::optional<LinkMessage> try_read() override {
        std::lock_guard lock(mutex_);
        if (messages_.empty()) return std::nullopt;
        auto message = messages_.front();
        const bool final = message.kind == LinkMessage::Kind::end;
        if (!final) messages_.pop_front();
        ++taken_;
        return message;
    }
    void push(LinkMessage message) {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        arrived_.notify_one();
    }
    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    void set_on_ready(std::function<void()>) override {}
    void set_auto_reply(AutoReply) override {}
    net::awaitable<Result<void, std::string>> write_text(std::string) override { co_return Result<void, std::string>{}; }
    net::awaitable<void> close() override { co_return; }

private:
    std::mutex mutex_;
    std::deque<LinkMessage> messages_;
    std::size_t taken_ = 0;
    async::Notify arrived_;
};

// The answer text of a page of `rows` tasks named after `name`: past the size worth making tokens
// for once `rows` is a few hundred.
std::string page_text(const std::string& name, int rows) {
    protocol::TablePage page{.epoch = "e", .sequence = 1, .section = protocol::TableSection::tasks, .total = 0};
    for (int i = 0; i < rows; ++i) {
        protocol::TaskDto task;
        task.task_id = name + "-" + std::to_string(i);
        task.url = "https://example.invalid/" + task.task_id;
        page.tasks.push_back(std::move(task));
    }
    std::string out;
    protocol::TablePageAnswer{.jsonrpc = "2.0", .id = protocol::RequestId(std::int64_t{5}), .result = page}.write_json(out);
    return out;
}

std::string event_text(std::size_t padding) {
    return R"({"jsonrpc":"2.0","method":"service.event","params":{"pad":")" + std::string(padding, 'x') + R"("}})";
}

// Every message comes out once and in order, whatever was made ahead; the large page texts come
// with tokens of their very text, events and short texts with none, and the end is given again.
TEST(TokensAhead, HandsOutEveryMessageInOrderWithTheTokensOfLargePages) {
    auto runtime = make_runtime();
    const std::string big_a = page_text("a", 400);
    const std::string big_b = page_text("b", 400);
    const std::string big_c = page_text("c", 400);
    ASSERT_GE(big_a.size(), TokensAhead::kWorthMaking);
    const std::string big_event = event_text(TokensAhead::kWorthMaking);
    const std::string small = page_text("s", 1);
    ReadLink link({LinkMessage::text_frame(big_a), LinkMessage::text_frame(big_event), LinkMessage::text_frame(small),
                   LinkMessage::text_frame(big_b), LinkMessage::of(LinkMessage::Kind::ping, "p"),
                   LinkMessage::text_frame(big_c), LinkMessage::of(LinkMessage::Kind::end)});
    struct Expected {
        LinkMessage::Kind kind;
        const std::string* text;
        const char* tokens_of_page;  // the page whose tokens come with it, if any
    };
    const std::string ping = "p";
    const std::string none;
    const Expected expected[] = {
        {LinkMessage::Kind::text, &big_a, "a"},      {LinkMessage::Kind::text, &big_event, nullptr},
        {LinkMessage::Kind::text, &small, nullptr},  {LinkMessage::Kind::text, &big_b, "b"},
        {LinkMessage::Kind::ping, &ping, nullptr},   {LinkMessage::Kind::text, &big_c, "c"},
        {LinkMessage::Kind::end, &none, nullptr},    {LinkMessage::Kind::end, &none, nullptr},
    };
    run(*runtime, [&]() -> net::awaitable<void> {
        TokensAhead ahead(link, 3);
        // No SCOPED_TRACE here: its record is the thread's, and the body goes on on another worker.
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            auto next = co_await ahead.read();
            EXPECT_EQ(next.message.kind, expected[i].kind) << "message " << i;
            EXPECT_EQ(next.message.text, *expected[i].text) << "message " << i;
            EXPECT_EQ(next.tokens.has_value(), expected[i].tokens_of_page != nullptr) << "message " << i;
            if (!next.tokens || !expected[i].tokens_of_page) continue;
            EXPECT_TRUE(next.tokens->made_from(next.message.text)) << "message " << i;
            std::vector<protocol::TaskDto> rows;
            std::vector<protocol::QueueOrderEntryDto> queue;
            auto page = protocol::read_page_answer(next.message.text, *next.tokens, protocol::PageRows{&rows, &queue});
            EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().display());
            EXPECT_EQ(rows.size(), 400u) << "message " << i;
            if (rows.size() != 400u) co_return;
            EXPECT_EQ(rows.back().task_id, std::string(expected[i].tokens_of_page) + "-399") << "message " << i;
            ahead.give_back(std::move(next.tokens->tape.tokens));
        }
    }());
    runtime->shutdown();
}

// What was read ahead and not handed out is given back in order once the reading is over, and
// nothing is read past what was asked for plus the messages kept ahead.
TEST(TokensAhead, GivesBackWhatItReadAheadInOrder) {
    auto runtime = make_runtime();
    std::vector<LinkMessage> messages;
    for (int p = 0; p < 6; ++p) messages.push_back(LinkMessage::text_frame(page_text(std::to_string(p), 400)));
    messages.push_back(LinkMessage::text_frame(event_text(10)));
    ReadLink link(messages);
    run(*runtime, [&]() -> net::awaitable<void> {
        TokensAhead ahead(link, 2);
        auto first = co_await ahead.read();
        EXPECT_EQ(first.message.text, messages[0].text);
        EXPECT_LE(link.taken(), 3u) << "one handed out, two kept ahead";
        auto rest = co_await ahead.rest();
        EXPECT_EQ(rest.size(), link.taken() - 1);
        if (rest.size() != link.taken() - 1) co_return;
        for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].text, messages[i + 1].text);
        // The link goes on where the rest ended.
        auto next = co_await link.read();
        EXPECT_EQ(next.text, messages[rest.size() + 1].text);
    }());
    runtime->shutdown();
}

// Left with jobs still making tokens, and the runtime shut down under them: every job finishes
// with the message it holds, and nothing is touched after it is gone (the sanitized build tells).
TEST(TokensAhead, LeftWithJobsRunningIsSafeToDropAndShutDown) {
    for (int round = 0; round < 20; ++round) {
        auto runtime = make_runtime();
        std::vector<LinkMessage> messages;
        for (int p = 0; p < 8; ++p) messages.push_back(LinkMessage::text_frame(page_text(std::to_string(p), 800)));
        ReadLink link(messages);
        run(*runtime, [&]() -> net::awaitable<void> {
            TokensAhead ahead(link, 4);
            auto first = co_await ahead.read();
            EXPECT_EQ(first.message.text, messages[0].text);
        }());
        runtime->shutdown();
    }
}

}  // namespace
}  // namespace quorvale::agent::daemon_client
