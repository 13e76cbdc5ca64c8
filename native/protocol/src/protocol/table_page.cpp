// table_page.cpp: one page of the daemon's task or queue-order table ("system.taskPage").
// All routines come from the member tables.
#include "protocol/table_page.hpp"

#include "protocol/codec.hpp"
#include "protocol/tape_reuse.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(TablePageParams)
QUORVALE_JSON_CODEC_IMPL(TablePage)

Result<TablePageAnswer, ReadError> TablePageAnswer::from_json(std::string_view text) {
    return protocol::from_json<TablePageAnswer>(text);
}

Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text, std::vector<Token>& spare) {
    Tape tape = json_text::text_tape(text, spare);
    struct GiveBack {
        std::vector<Token>& spare;
        Tape& tape;
        ~GiveBack() { spare = std::move(tape.tokens); }
    } give_back{spare, tape};
    if (tape.tokens.empty()) return Err(*tape.syntax_error);
    ReadContext ctx(ReadMode::text, text, &tape);
    TablePageAnswer out{};
    if (!Codec<TablePageAnswer>::read(TapeNode{&tape, 0}, out, ctx)) return Err(ctx.take_error());
    if (tape.syntax_error) return Err(*tape.syntax_error);
    return out;
}

void TablePageAnswer::write_json(std::string& out) const { protocol::write_json(out, *this); }

std::string_view wire_name(TableSection section) { return enum_name(section); }

}  // namespace quorvale::protocol
