/*
 * Checks table pages, the answers that carry them and the parameters that ask for them. A page can
 * be read into its own lists or, through read_page_answer with PageRows, appended to lists the
 * caller keeps across pages. That call also takes token storage, which is either a spare vector
 * reused from call to call or tokens made in advance by tokens_of. The tests hold all these routes
 * to the same result, require failed reads to leave the kept lists unchanged, and check when
 * storage is kept or grows.
 */
#include "protocol/table_page.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/rpc.hpp"
#include "protocol/tape.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::protocol {
namespace {

// Holds a task exactly as the writer prints it, with no optional members and in the writer's
// order. Tests compare written output with this text, so reordering it breaks them.
constexpr const char* kTask =
    R"({"taskId":"t","url":"u","fileName":"f","saveDir":"d","status":1,"downloadedBytes":0,"totalBytes":0,"createdAt":"c"})";

// Epoch, sequence, section and total are required; the two lists and the cursor are not. The array
// form may therefore stop after four elements, while three are too few and eight are too many.
// When several members are wrong the first in field order is reported: with both epoch and total
// missing, the error names epoch. One unreadable row fails the whole page.
TEST(TablePage, ReadingRules) {
    const struct {
        const char* name;
        std::string json;
        const char* error;
    } cases[] = {
        {"last page of the queue table", R"({"epoch":"e","sequence":1,"total":0,"section":"queue"})", ""},
        {"null next cursor", R"({"epoch":"e","sequence":1,"section":"queue","total":0,"nextCursor":null})", ""},
        {"no total", R"({"epoch":"e","sequence":1,"section":"tasks"})", "missing field `total`"},
        {"no epoch and no total", R"({"sequence":1,"section":"tasks"})", "missing field `epoch`"},
        {"section in another case", R"({"epoch":"e","sequence":1,"section":"Tasks","total":0})",
         "unknown variant `Tasks`, expected `tasks` or `queue`"},
        {"section as a single-key map", R"({"epoch":"e","sequence":1,"section":{"queue":null},"total":0})", ""},
        {"section as a number", R"({"epoch":"e","sequence":1,"section":1,"total":0})",
         "invalid type: integer `1`, expected string or map"},
        {"negative total", R"({"epoch":"e","sequence":1,"section":"tasks","total":-1})",
         "invalid value: integer `-1`, expected u64"},
        {"one bad task fails the page",
         std::string(R"({"epoch":"e","sequence":1,"section":"tasks","total":2,"tasks":[)") + kTask + R"(,{}]})",
         "missing field `taskId`"},
        {"bad queue row", R"({"epoch":"e","sequence":1,"section":"queue","total":1,"queue":[{"taskId":"t"}]})",
         "missing field `order`"},
        {"cursor of the wrong kind", R"({"epoch":"e","sequence":1,"section":"queue","total":0,"nextCursor":3})",
         "invalid type: integer `3`, expected a string"},
        {"array of four", R"(["e",1,"tasks",0])", ""},
        {"array of three", R"(["e",1,"tasks"])", "invalid length 3, expected struct TablePage with 7 elements"},
        {"array of eight", R"(["e",1,"tasks",0,[],[],null,1])", "invalid length 8, expected fewer elements in array"},
        {"not a page", "[[]]", "invalid type: sequence, expected a string"},
        {"a string", R"("page")", R"(invalid type: string "page", expected struct TablePage)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = TablePage::deserialize(*json_text::parse_value(c.json));
        EXPECT_EQ(page.ok() ? "" : page.error().display(), c.error);
        if (page.ok()) {
            // In every accepted case the cursor is absent, null or past the end of a short array,
            // and all of these must read as no further page.
            EXPECT_FALSE(page->next_cursor.has_value());
        }
    }
}

TEST(TablePage, WritesListsAndCursorOnlyWhenSet) {
    TablePage page;
    page.epoch = "e";
    page.sequence = 5;
    page.section = TableSection::queue;
    std::string out;
    page.write_json(out);
    // The total is written even when it is 0, but empty lists are left out, also the queue list of
    // a queue page. The reader has to take a missing list as an empty one.
    EXPECT_EQ(out, R"({"epoch":"e","sequence":5,"section":"queue","total":0})");

    page.section = TableSection::tasks;
    page.total = 2;
    page.tasks = {*TaskDto::from_json(kTask)};
    page.next_cursor = "c2";
    // Without this the text of the first page could still stand in front of the second.
    out.clear();
    page.write_json(out);
    EXPECT_EQ(out, std::string(R"({"epoch":"e","sequence":5,"section":"tasks","total":2,"tasks":[)") + kTask +
                       R"(],"nextCursor":"c2"})");
    std::string via_value;
    json_writer::value(via_value, page.to_value());
    EXPECT_EQ(via_value, out);
    // The page has a list left out and a cursor set, so reading it back covers both an absent and
    // a present optional member.
    auto back = TablePage::from_json(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, page);
}

// The page answer is the success response with the page as its result, read and written in one
// pass; any other frame is not one, and a success response carrying something else fails.
TEST(TablePageAnswer, IsTheSuccessResponseOfAPage) {
    TablePage page;
    page.epoch = "e";
    page.sequence = 5;
    page.total = 2;
    page.tasks = {*TaskDto::from_json(kTask)};
    page.next_cursor = "c2";

    // The page is typed here, whereas the generic response below holds it as a JSON value. Equal
    // texts mean that a receiver cannot tell which of the two was sent.
    const TablePageAnswer answer{.jsonrpc = "2.0", .id = RequestId(std::int64_t{7}), .result = page};
    std::string out;
    answer.write_json(out);
    std::string as_response;
    RpcSuccessResponse{.jsonrpc = "2.0", .id = RequestId(std::int64_t{7}), .result = page.to_value()}.write_json(
        as_response);
    EXPECT_EQ(out, as_response);
    auto back = TablePageAnswer::from_json(out);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back->id, RequestId(std::int64_t{7}));
    EXPECT_EQ(back->result, page);

    std::string page_text;
    page.write_json(page_text);
    // In order: a notification whose "result" lies inside params and so does not count, an error
    // response, a result that is no complete page, an unknown member beside a good page, a
    // repeated result, and text after the closing brace. The extra member is refused although the
    // page itself is good, so this reader is strict about the envelope.
    const std::string others[] = {
        R"({"jsonrpc":"2.0","method":"service.event","params":{"result":1}})",
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"no"}})",
        R"({"jsonrpc":"2.0","id":7,"result":{"epoch":"e"}})",
        R"({"jsonrpc":"2.0","id":7,"result":)" + page_text + R"(,"extra":1})",
        R"({"jsonrpc":"2.0","id":7,"result":)" + page_text + R"(,"result":)" + page_text + "}",
        R"({"jsonrpc":"2.0","id":7,"result":)" + page_text + "} x",
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(TablePageAnswer::from_json(other).ok());
    }
}

// Tasks built here differ only in their id, so comparing whole tasks also shows that no other
// field was disturbed.
TaskDto task_named(std::string id) {
    auto task = *TaskDto::from_json(kTask);
    task.task_id = std::move(id);
    return task;
}

std::string answer_text(const TablePage& page, std::int64_t id = 7) {
    std::string out;
    TablePageAnswer{.jsonrpc = "2.0", .id = RequestId(id), .result = page}.write_json(out);
    return out;
}

// Pages read onto kept lists append their rows in order, the rows of earlier pages untouched; the
// answer's own lists come back empty. A text that fails anywhere, in the middle of its rows
// included, leaves the lists exactly as they were.
TEST(TablePageAnswer, PagesReadOntoKeptListsAppendOrLeaveThemAlone) {
    // Both lists start with a row of their own, so a read that replaced the rows instead of
    // appending to them would show.
    std::vector<TaskDto> tasks{task_named("kept")};
    std::vector<QueueOrderEntryDto> queue{{"kept", 1}};
    // Holds pointers to the two vectors, which must outlive every read made through it.
    const PageRows rows{&tasks, &queue};
    // Handed to each read in turn, so the calls below also run with storage left over from earlier
    // texts, failed ones included.
    std::vector<Token> spare;

    TablePage first{.epoch = "e", .sequence = 1, .section = TableSection::tasks, .total = 3};
    first.tasks = {task_named("a"), task_named("b")};
    first.next_cursor = "c1";
    auto read = read_page_answer(answer_text(first), spare, rows);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_TRUE(read->result.tasks.empty());
    EXPECT_EQ(read->result.next_cursor, std::optional<std::string>("c1"));
    // The total is the size of the table and not of the page: it is 3 although this page brings
    // two rows.
    EXPECT_EQ(read->result.total, 3u);
    // One kept row plus the two of the page.
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0], task_named("kept"));
    EXPECT_EQ(tasks[2].task_id, "b");
    EXPECT_EQ(queue.size(), 1u) << "a page of tasks leaves the queue list alone";

    TablePage of_queue{.epoch = "e", .sequence = 1, .section = TableSection::queue, .total = 2};
    of_queue.queue = {{"q", 4}};
    ASSERT_TRUE(read_page_answer(answer_text(of_queue), spare, rows).ok());
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1], (QueueOrderEntryDto{"q", 4}));
    EXPECT_EQ(tasks.size(), 3u);

    // Full copies, because comparing sizes alone would miss a row that was changed in place.
    const auto tasks_before = tasks;
    const auto queue_before = queue;
    const std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"epoch":"e","sequence":1,"section":"tasks","total":9,)";
    // The failures come at different depths: after two good rows, in the queue list once the tasks
    // are complete, at a second tasks member, at a null list, after the closing braces, at the end
    // of a text cut off inside the list, and on a frame that is no answer. In several of them good
    // rows have already been read by then and must be taken back.
    const std::string bad[] = {
        head + R"("tasks":[)" + kTask + "," + kTask + R"(,{}]}})",
        head + R"("tasks":[)" + kTask + R"(],"queue":[{"taskId":"q","order":1},{"taskId":"r"}]}})",
        head + R"("tasks":[)" + kTask + R"(],"tasks":[]}})",
        head + R"("tasks":null}})",
        head + R"("tasks":[)" + kTask + R"(]}} trailing)",
        head + R"("tasks":[)" + kTask + R"(,)",
        R"({"jsonrpc":"2.0","method":"service.event","params":{"result":1}})",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // All texts run against the same two lists, so a row left behind by one failure would also
        // fail the cases after it.
        EXPECT_FALSE(read_page_answer(text, spare, rows).ok());
        EXPECT_EQ(tasks, tasks_before);
        EXPECT_EQ(queue, queue_before);
    }
}

// Tokens made ahead read as the text itself does, whether the page reads or fails; tokens made of
// another text, or of the same characters elsewhere, are not read for this one but made again.
TEST(TablePageAnswer, TokensMadeAheadReadAsTheTextDoes) {
    TablePage page{.epoch = "e", .sequence = 1, .section = TableSection::tasks, .total = 2};
    // The quote in the id and the backslash in the cursor have to be escaped in JSON, so the text
    // of these strings differs from their value. That checks that tokens made ahead still lead to
    // properly unescaped strings.
    page.tasks = {task_named("a\"quoted\u00e9"), task_named("b")};
    page.next_cursor = "c\\1";
    const std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"epoch":"e","sequence":1,"section":"tasks","total":9,)";
    const std::string texts[] = {
        answer_text(page),
        head + R"("tasks":[)" + kTask + "," + kTask + R"(,{}]}})",
        head + R"("tasks":[)" + kTask + R"(]}} trailing)",
        head + R"("tasks":[)" + kTask + R"(,)",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::vector<TaskDto> alone_tasks{task_named("kept")};
        std::vector<QueueOrderEntryDto> alone_queue;
        std::vector<Token> spare;
        // The reference run, with fresh storage and no tokens prepared. Everything read from
        // prepared tokens below is compared with it.
        const auto alone = read_page_answer(text, spare, PageRows{&alone_tasks, &alone_queue});

        std::vector<TaskDto> tasks{task_named("kept")};
        std::vector<QueueOrderEntryDto> queue;
        // Tokens are made for the three broken texts as well. Making them reports no failure here;
        // the error appears when the page is read.
        auto made = tokens_of(text, {});
        EXPECT_TRUE(made.made_from(text));
        const auto ahead = read_page_answer(text, made, PageRows{&tasks, &queue});
        ASSERT_EQ(ahead.ok(), alone.ok());
        // Failing the same way is part of the contract: the message must not depend on whether the
        // tokens were made beforehand.
        if (!ahead.ok()) EXPECT_EQ(ahead.error().display(), alone.error().display());
        EXPECT_EQ(tasks, alone_tasks);
        EXPECT_GT(made.bytes(), 0u) << "the room stays with the tokens";

        // Reads the same text again without kept lists, so the rows now land in the answer itself.
        const auto own = read_page_answer(text, made);
        ASSERT_EQ(own.ok(), alone.ok());
        // The reference list begins with the row "kept", which this read never had, so the
        // comparison skips it.
        if (own.ok()) EXPECT_EQ(own->result.tasks, std::vector<TaskDto>(alone_tasks.begin() + 1, alone_tasks.end()));
    }

    // The same characters at another address, then another page altogether: each is read for what
    // it says, not for the tokens it was handed.
    const std::string text = answer_text(page);
    auto made = tokens_of(text, {});
    const std::string copy = text;
    // Tokens belong to one particular buffer. The copy has equal characters at another address,
    // and that is enough for them not to count as made from it.
    EXPECT_FALSE(made.made_from(copy));
    auto read = read_page_answer(copy, made);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->result.tasks, page.tasks);
    // The read replaced the tokens with ones for the copy, in the same object, so a further read
    // of the copy could use them.
    EXPECT_TRUE(made.made_from(copy));

    TablePage other = page;
    other.tasks = {task_named("z")};
    other.next_cursor = std::nullopt;
    const std::string other_text = answer_text(other);
    // This time the contents differ too. Reading the old tokens would bring back the tasks of the
    // previous page and its cursor, which this page does not have.
    read = read_page_answer(other_text, made);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->result.tasks, other.tasks);
    EXPECT_EQ(read->result.next_cursor, std::nullopt);
}

// A room already large enough for a text's tokens is used where it is; a smaller one is replaced
// by one as large as a tape of that text is given, and the tokens in it read the page.
TEST(TablePageAnswer, TokensAreMadeInTheRoomGivenWhenItIsLargeEnough) {
    TablePage page{.epoch = "e", .sequence = 1, .section = TableSection::tasks, .total = 40};
    for (int i = 0; i < 40; ++i) page.tasks.push_back(task_named("task-" + std::to_string(i)));
    const std::string text = answer_text(page);
    // The capacity asked for this text, used below as the least that a replaced room must offer.
    const auto wanted = json_text::token_room_for(text);

    std::vector<Token> large;
    large.reserve(text.size());  // a token takes a character of the text at least
    // Taken before the move. Moving a vector hands over its buffer, so the address stays the same
    // unless tokens_of allocates again.
    const Token* room = large.data();
    auto made = tokens_of(text, std::move(large));
    EXPECT_EQ(made.tape.tokens.data(), room) << "a room large enough is kept";

    std::vector<Token> small;
    // Four tokens are far too few for forty rows, which forces the room to be replaced.
    small.reserve(4);
    made = tokens_of(text, std::move(small));
    EXPECT_GE(made.tape.tokens.capacity(), wanted);
    // Reading shows that the new room holds a usable set of tokens and not only enough capacity.
    const auto read = read_page_answer(text, made);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->result.tasks, page.tasks);
}

// Page after page onto one list: the rows move only when the list runs out of room, and then it
// at least doubles.
TEST(TablePageAnswer, ListsReadOntoGrowTwofold) {
    std::vector<TaskDto> tasks;
    std::vector<QueueOrderEntryDto> queue;
    std::vector<Token> spare;
    std::size_t moves = 0;
    const void* where = nullptr;
    for (int p = 0; p < 64; ++p) {
        // The total stays 0 although the page has three rows; the reader does not compare the two.
        TablePage page{.epoch = "e", .sequence = 1, .section = TableSection::tasks, .total = 0};
        for (int r = 0; r < 3; ++r) page.tasks.push_back(task_named(std::to_string(p) + "-" + std::to_string(r)));
        ASSERT_TRUE(read_page_answer(answer_text(page), spare, PageRows{&tasks, &queue}).ok());
        // A changed address means the rows were moved. The first page counts as well, because the
        // pointer starts out null.
        if (tasks.data() != where) ++moves, where = tasks.data();
    }
    ASSERT_EQ(tasks.size(), 192u);
    // Rows keep page order, so index 191 is the last row of the last page: p = 63, r = 2.
    EXPECT_EQ(tasks[191].task_id, "63-2");
    // Starting from room for 3 rows and doubling gives 3, 6, 12, 24, 48, 96 and 192, which is
    // seven allocations and within the limit. Growing to the exact size for each page could move
    // the rows up to 64 times.
    EXPECT_LE(moves, 8u);
}

// The limit is a u32: 4294967295 is the largest that fits and one more is refused as an invalid
// value. A limit of 0 reads without error, so whoever uses the parameters has to deal with it.
// Cursor and limit may be null, absent or, in the array form, cut off, but the section is
// required, which is why an empty array fails.
TEST(TablePageParams, ReadsAndWrites) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"section":"tasks"})", ""},
        {R"({"section":"tasks","cursor":null,"limit":null})", ""},
        {R"({"section":"queue","cursor":"c","limit":0})", ""},
        {R"({"section":"queue","limit":4294967295})", ""},
        {R"({"section":"queue","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"section":"queue","limit":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"section":"queue","limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({})", "missing field `section`"},
        {R"(["queue"])", ""},
        {R"([])", "invalid length 0, expected struct TablePageParams with 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto params = TablePageParams::from_value(*json_text::parse_value(c.json));
        EXPECT_EQ(params.ok() ? "" : params.error().display(), c.error);
    }
    // Default parameters ask for the start of the tasks table. Cursor and limit are left out of
    // the text when unset, not written as null.
    TablePageParams first;
    std::string out;
    json_writer::value(out, first.to_value());
    EXPECT_EQ(out, R"({"section":"tasks"})");
    // The fields are filled by position as section, cursor and limit, which is also the order in
    // which they are written.
    TablePageParams next{TableSection::queue, "c9", 100};
    out.clear();
    json_writer::value(out, next.to_value());
    EXPECT_EQ(out, R"({"section":"queue","cursor":"c9","limit":100})");
}

}  // namespace
}  // namespace quorvale::protocol
