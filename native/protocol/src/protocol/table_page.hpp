// table_page.hpp: one page of the daemon's task or queue-order table ("system.taskPage").
// The cursor is opaque to the asker: it is only ever sent back to get the next page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/queue_order.hpp"
#include "protocol/record.hpp"
#include "protocol/rpc.hpp"
#include "protocol/task.hpp"

namespace quorvale::protocol {

inline constexpr std::string_view kTaskPageMethod = "system.taskPage";

enum class TableSection { tasks, queue };

constexpr auto json_enum(TableSection) { return enumeration<TableSection>("TableSection", {"tasks", "queue"}); }

std::string_view wire_name(TableSection section);

struct TablePageParams {
    TableSection section = TableSection::tasks;
    std::optional<std::string> cursor;   // absent: the first page
    std::optional<std::uint32_t> limit;  // absent: no limit requested

    bool operator==(const TablePageParams&) const = default;
    QUORVALE_JSON_CODEC(TablePageParams);

    static constexpr auto json_record() {
        using R = TablePageParams;
        return record("TablePageParams",
                      field("section", &R::section),
                      field("cursor", &R::cursor, or_default),
                      field("limit", &R::limit, or_default));
    }
};

struct TablePage {
    std::string epoch;
    std::uint64_t sequence = 0;
    TableSection section = TableSection::tasks;
    std::uint64_t total = 0;  // rows of the whole table named by `section`
    std::vector<TaskDto> tasks;
    std::vector<QueueOrderEntryDto> queue;
    std::optional<std::string> next_cursor;  // absent: this is the last page

    bool operator==(const TablePage&) const = default;
    QUORVALE_JSON_CODEC(TablePage);

    static constexpr auto json_record() {
        using R = TablePage;
        return record("TablePage",
                      field("epoch", &R::epoch),
                      field("sequence", &R::sequence),
                      field("section", &R::section),
                      field("total", &R::total),
                      field("tasks", &R::tasks, or_default | omit_default),
                      field("queue", &R::queue, or_default | omit_default),
                      field("nextCursor", &R::next_cursor, or_default));
    }

    [[nodiscard]] static Result<TablePage, ReadError> deserialize(const json::value& value) { return from_value(value); }
};

// A success response whose result is a table page, read from the frame's text in one pass: a page
// is the largest frame a link carries, and a parsed value of it would be built only to be read
// again. Any other frame (an event, a failure) does not read as one.
struct TablePageAnswer {
    std::string jsonrpc;
    RequestId id;
    TablePage result;

    [[nodiscard]] static Result<TablePageAnswer, ReadError> from_json(std::string_view text);
    // Appends the compact JSON text: the frame a success response with the page as its result is.
    void write_json(std::string& out) const;

    static constexpr auto json_record() {
        using R = TablePageAnswer;
        return strict_record("TablePageAnswer",
                             field("jsonrpc", &R::jsonrpc),
                             field("id", &R::id),
                             field("result", &R::result));
    }
};

}  // namespace quorvale::protocol
