// tape.hpp: JSON text turned into a flat list of tokens, and buffered content built on it.
// Buffered content keeps every member pair in text order (repeats included) and a null of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "protocol/deep_values.hpp"
#include "protocol/read_error.hpp"

namespace quorvale::protocol {

namespace json = boost::json;

// Objects and arrays nested deeper than this fail with "recursion limit exceeded", on every reading
// path (parsed value, buffered content, text read straight into a record) and whether the reader
// descends into the value or skips it.
inline constexpr int kMaxJsonDepth = 128;

enum class TokenKind : std::uint8_t {
    null,
    boolean,
    u64,  // a non-negative integer
    i64,  // a negative integer
    f64,  // a fraction, an exponent, -0, or an integer beyond both 64-bit ranges
    string,
    key,
    object_begin,
    object_end,
    array_begin,
    array_end,
};

inline constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;

// One token of the text, in text order. Tokens map one to one onto the parser's events, so an
// index into the tape names a place in the text that can be located again when an error needs it.
struct Token {
    TokenKind kind = TokenKind::null;
    // boolean: its value; end token: the text ended (or broke) before the container was closed;
    // begin token: the container lay too deep and its contents were checked but not kept.
    bool flag = false;
    // string and key: length; begin token: number of members or elements.
    std::uint32_t count = 0;
    // begin token: index of its end token.
    std::uint32_t end = 0;
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
        const char* s;
    };
    Token() : u(0) {}

    std::string_view text() const noexcept { return {s, count}; }
    bool is_begin() const noexcept { return kind == TokenKind::object_begin || kind == TokenKind::array_begin; }
    bool is_end() const noexcept { return kind == TokenKind::object_end || kind == TokenKind::array_end; }
    bool is_elided() const noexcept { return is_begin() && flag; }
};

// A tape and the storage of the strings it does not borrow from the text.
class Tape {
public:
    Tape() = default;
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;
    Tape(Tape&&) noexcept = default;
    Tape& operator=(Tape&&) noexcept = default;

    std::vector<Token> tokens;
    // Set when the text broke off: the tokens read before the break are kept and every open
    // container is closed by a flagged end token, so a reader meets the break where it lies.
    std::optional<ReadError> syntax_error;
    // Set when containers that began deeper than kMaxJsonDepth were kept as a flagged begin token
    // and its end token, their contents checked but not held (DeepValues::skip).
    bool elided = false;

    // Index of the token after the value that starts at `index`.
    std::uint32_t next(std::uint32_t index) const noexcept {
        const Token& t = tokens[index];
        return t.is_begin() ? t.end + 1 : index + 1;
    }
    // Copies `text` into storage owned by the tape.
    const char* keep(std::string_view text);

private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::size_t chunk_free_ = 0;
    char* chunk_next_ = nullptr;
};

// Buffered content: a JSON value held as read, every member pair kept, to be read later.
// Copies share the same immutable tape.
class Content {
public:
    Content();
    // Content holding a parsed value's members (already one per name).
    static Content from_value(const json::value& value);
    // Content read from JSON text; syntax errors carry their line and column.
    [[nodiscard]] static Result<Content, ReadError> parse(std::string_view text);
    // A copy of the value at `index` of a tape (strings copied), as a content of its own.
    static Content copy_of(const Tape& tape, std::uint32_t index);

    const Tape& tape() const noexcept { return *tape_; }
    std::uint32_t index() const noexcept { return index_; }
    const Token& root() const noexcept { return tape_->tokens[index_]; }

    // The value as a parsed JSON value: a repeated name keeps its first position and last value.
    json::value to_value() const;
    // Compact JSON text with every pair as held, repeats included.
    void write_json(std::string& out) const;

    friend bool operator==(const Content& a, const Content& b);

private:
    Content(std::shared_ptr<const Tape> tape, std::uint32_t index) : tape_(std::move(tape)), index_(index) {}

    std::shared_ptr<const Tape> tape_;
    std::uint32_t index_ = 0;
};

namespace json_text {

// The first JSON value of `text` as a parsed value and the offset where it ended.
struct ValuePrefix {
    json::value value;
    std::size_t end = 0;
};

// Reads `text` as one JSON value; white space may surround it, nothing else may follow.
[[nodiscard]] Result<json::value, ReadError> parse_value(std::string_view text);
// Reads the first JSON value of `text`; what follows is the caller's to check (see check_end).
[[nodiscard]] Result<ValuePrefix, ReadError> parse_value_prefix(std::string_view text);
// "trailing characters" when anything but white space follows offset `end`.
[[nodiscard]] std::optional<ReadError> check_end(std::string_view text, std::size_t end);

// The tape that a record is read from directly. Strings point into `text` where they can, so
// the tape must not outlive it. Text nested deeper than kMaxJsonDepth keeps the tokens before the
// 129th level and carries "recursion limit exceeded" as its syntax error, unless `deep` says to
// skip such values.
Tape text_tape(std::string_view text, DeepValues deep = DeepValues::refuse);

// Where an error about the token at `index` points: after the token, at its first byte, after
// the token and the white space that follows it, or one byte past its first byte.
enum class Anchor : std::uint8_t { after, at, after_space, peek };
// The error `message` positioned at the token `index` of the tape of `text` (`elided` as the
// tape's own flag, so that tokens are counted the way the tape holds them).
ReadError locate(std::string_view text, std::uint32_t index, Anchor anchor, std::string message,
                 bool elided = false);

}  // namespace json_text

}  // namespace quorvale::protocol
