// table_page.cpp: one page of the daemon's task or queue-order table ("system.taskPage").
// All routines come from the member tables.
#include "protocol/table_page.hpp"

#include <utility>

#include "base/huge_pages.hpp"
#include "protocol/codec.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TablePageParams)
QUORVALE_JSON_CODEC_IMPL(TablePage)

Result<TablePageAnswer, ReadError> TablePageAnswer::from_json(std::string_view text) {
    return protocol::from_json<TablePageAnswer>(text);
}

namespace {

// Reads the answer from `tape` (the tokens of `text`) into `out`, whose lists are kept and appended
// to when `keep` is set.
Result<void, ReadError> read_answer_into(std::string_view text, Tape& tape, TablePageAnswer& out, bool keep) {
    if (tape.tokens.empty()) return Err(*tape.syntax_error);
    ReadContext ctx(ReadMode::text, text, &tape);
    if (keep) ctx.keep_lists(&out.result.tasks, &out.result.queue);
    if (!Codec<TablePageAnswer>::read(TapeNode{&tape, 0}, out, ctx)) return Err(ctx.take_error());
    if (tape.syntax_error) return Err(*tape.syntax_error);
    return {};
}

// The tape of `text` in the room of `spare`, which takes the room back however the read ends.
template <typename Read>
auto with_spare_tape(std::string_view text, std::vector<Token>& spare, Read read) {
    Tape tape = json_text::text_tape(text, spare);
    struct GiveBack {
        std::vector<Token>& spare;
        Tape& tape;
        ~GiveBack() { spare = std::move(tape.tokens); }
    } give_back{spare, tape};
    return read(tape);
}

// Reads the answer from `tape` with the page's rows onto the end of `rows`: the lists are lent to
// the answer for the read and given back however it ends; a failed read takes its rows off again.
Result<TablePageAnswer, ReadError> read_onto(std::string_view text, Tape& tape, PageRows rows) {
    const auto before = rows.lengths();
    TablePageAnswer out{};
    struct Lend {
        PageRows rows;
        TablePage& page;
        Lend(PageRows rows, TablePage& page) : rows(rows), page(page) {
            page.tasks = std::move(*rows.tasks);
            page.queue = std::move(*rows.queue);
        }
        ~Lend() {
            *rows.tasks = std::exchange(page.tasks, {});
            *rows.queue = std::exchange(page.queue, {});
        }
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;
    };
    auto read = [&] {
        Lend lent(rows, out.result);
        return read_answer_into(text, tape, out, true);
    }();
    if (!read.ok()) {
        rows.cut_to(before);
        return Err(std::move(read).error());
    }
    return out;
}

Result<TablePageAnswer, ReadError> read_own(std::string_view text, Tape& tape) {
    TablePageAnswer out{};
    auto read = read_answer_into(text, tape, out, false);
    if (!read.ok()) return Err(std::move(read).error());
    return out;
}

}  // namespace

TextTokens tokens_of(std::string_view text, std::vector<Token> storage) {
    if (const auto wanted = json_text::token_room_for(text); storage.capacity() < wanted) {
        storage = {};
        storage.reserve(wanted);
        populate_pages(storage.data(), storage.capacity() * sizeof(Token));
    }
    return TextTokens{.text = text.data(), .size = text.size(), .tape = json_text::text_tape(text, storage)};
}

Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text, std::vector<Token>& spare) {
    return with_spare_tape(text, spare, [&](Tape& tape) { return read_own(text, tape); });
}

Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text, std::vector<Token>& spare, PageRows rows) {
    return with_spare_tape(text, spare, [&](Tape& tape) { return read_onto(text, tape, rows); });
}

Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text, TextTokens& made,
                                                    std::optional<PageRows> rows) {
    if (!made.made_from(text)) made = tokens_of(text, std::move(made.tape.tokens));
    return rows ? read_onto(text, made.tape, *rows) : read_own(text, made.tape);
}

void TablePageAnswer::write_json(std::string& out) const { protocol::write_json(out, *this); }

std::string_view wire_name(TableSection section) { return enum_name(section); }

}  // namespace quorvale::protocol
