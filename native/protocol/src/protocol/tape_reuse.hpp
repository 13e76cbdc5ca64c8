// tape_reuse.hpp: reading a run of large texts through one token storage.
// Each large text read alone allocates its tokens afresh, and the allocator hands the pages back
// to the system when they are freed, so every text faults them in again; a reader of many such
// texts in a row (the pages of a table) keeps one storage for all of them instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/table_page.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol {

namespace json_text {
// As text_tape, with the tokens kept in `spare` (emptied, its room kept); the caller takes the
// storage back from the tape's tokens when done with the tape.
Tape text_tape(std::string_view text, std::vector<Token>& spare, DeepValues deep = DeepValues::refuse);
// The tokens a tape of `text` is given room for before it is read.
constexpr std::size_t token_room_for(std::string_view text) noexcept { return text.size() / 12 + 8; }
}  // namespace json_text

// The tokens of one text, made on another thread (a blocking job) ahead of the reading of its
// rows. They point into the text, which they name by its address and
// length: a reader given tokens of another text, or of the same text moved, makes them afresh.
struct TextTokens {
    const char* text = nullptr;
    std::size_t size = 0;
    Tape tape;

    bool made_from(std::string_view of) const noexcept { return text == of.data() && size == of.size(); }
    // The bytes the tokens hold (their room, not the text).
    std::size_t bytes() const noexcept { return tape.tokens.capacity() * sizeof(Token); }
};

// The tokens of `text`, made in the room of `storage`. The text must stay where it is while the
// tokens are read. A room made larger for them is faulted in whole first, in one call, and not a
// page at a time as the tokens fill it.
TextTokens tokens_of(std::string_view text, std::vector<Token> storage);

// TablePageAnswer::from_json, reading through `spare`, which holds the tokens' room for the next.
[[nodiscard]] Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text,
                                                                  std::vector<Token>& spare);

// The lists a table's pages are read onto, one page after another.
struct PageRows {
    std::vector<TaskDto>* tasks;
    std::vector<QueueOrderEntryDto>* queue;

    struct Lengths {
        std::size_t tasks = 0;
        std::size_t queue = 0;
    };
    Lengths lengths() const { return {tasks->size(), queue->size()}; }
    // Takes off the rows read since the lists were `before` long.
    void cut_to(Lengths before) const {
        tasks->erase(tasks->begin() + static_cast<std::ptrdiff_t>(before.tasks), tasks->end());
        queue->erase(queue->begin() + static_cast<std::ptrdiff_t>(before.queue), queue->end());
    }
};

// As above, with the page's rows read straight onto the end of `rows` (the answer's own lists come
// back empty): a large table's rows are then written once, where they stay. A text that does not
// read leaves `rows` as they were.
[[nodiscard]] Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text,
                                                                  std::vector<Token>& spare, PageRows rows);

// As the two above, reading from tokens made ahead: those of `made` when they were made from this
// very text, else tokens made now in their room. The room stays in `made` either way.
[[nodiscard]] Result<TablePageAnswer, ReadError> read_page_answer(std::string_view text, TextTokens& made,
                                                                  std::optional<PageRows> rows = std::nullopt);

}  // namespace quorvale::protocol
