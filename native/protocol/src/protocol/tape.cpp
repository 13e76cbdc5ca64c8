// tape.cpp: the JSON text readers: Boost.JSON's basic_parser with handlers of our own.
// Syntax errors are re-read by a small scanner that gives the reader texts and positions peers know.
#include "protocol/tape.hpp"
#include "base/ascii.hpp"
#include "protocol/tape_reuse.hpp"

#include "protocol/json_check.hpp"

#include "protocol/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace quorvale::protocol {

using boost::json::error_code;

// ---------------------------------------------------------------------------------------------
// Tape storage

const char* Tape::keep(std::string_view text) {
    // An empty text takes no chunk room, and the caller still gets a pointer that is not null.
    if (text.empty()) return "";
    // A text that does not fit in the rest of the current chunk starts a new one, and what was
    // left of the old chunk stays unused. Earlier chunks are kept, so pointers handed out before
    // remain valid. A text of 200 bytes opens a chunk of 16384 and leaves 16184 free; one of 20000
    // bytes gets a chunk of exactly its size and leaves none.
    if (text.size() > chunk_free_) {
        const std::size_t size = std::max<std::size_t>(text.size(), 16 * 1024);
        // Left unfilled: every byte handed out is copied in first.
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        chunk_next_ = chunks_.back().get();
        chunk_free_ = size;
    }
    char* at = chunk_next_;
    std::memcpy(at, text.data(), text.size());
    chunk_next_ += text.size();
    chunk_free_ -= text.size();
    return at;
}

namespace json_text {
namespace {

// As a target this matches no event a scan can count, so the scan runs on to the first syntax
// error or the end of the text.
constexpr std::size_t kNoTarget = static_cast<std::size_t>(-1);
// Boost's own nesting limit, one level above the handlers' kMaxJsonDepth: the parser descends
// by recursion, so this bounds its stack for any text, while the handlers fail first with the
// reader's own text and position. Every handler counts every level, skipped members included.
constexpr std::size_t kParserDepth = kMaxJsonDepth + 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t index) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    index = std::min(index, text.size());
    for (std::size_t k = 0; k < index; ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return {line, index - line_start};
}

ReadError error_at(std::string_view text, std::size_t index, std::string message) {
    auto [line, column] = line_column(text, index);
    return ReadError(std::move(message), line, column);
}

// Whether a number that std::from_chars could not hold is too large (rather than too small).
bool overflows(std::string_view number) {
    // The sign has no bearing on the size of the number, so it is dropped first.
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    long magnitude = 0;  // decimal exponent of the first significant digit, give or take one
    bool seen_point = false;
    bool seen_digit = false;
    std::size_t k = 0;
    for (; k < number.size() && number[k] != 'e' && number[k] != 'E'; ++k) {
        const char c = number[k];
        if (c == '.') {
            seen_point = true;
        } else if (!seen_digit && c == '0') {
            // Zeros before the first significant digit count only after the point, where each
            // lowers the exponent by one: "0.001" ends with magnitude -2, while "123" ends with 3.
            if (seen_point) --magnitude;
        } else {
            if (!seen_digit) seen_digit = true;
            if (!seen_point) ++magnitude;
        }
    }
    // A mantissa of zeros is zero whatever exponent follows, so it cannot be too large.
    if (!seen_digit) return false;
    long exponent = 0;
    if (k < number.size()) {
        std::string_view e = number.substr(k + 1);
        bool negative = false;
        if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
            negative = e.front() == '-';
            e.remove_prefix(1);
        }
        // The cap keeps a very long run of exponent digits from overflowing the integer; a value
        // that big decides the sign of the sum below anyway.
        for (char c : e) exponent = std::min<long>(exponent * 10 + (c - '0'), 1L << 40);
        if (negative) exponent = -exponent;
    }
    // The caller has already been told the number is out of range, so the sum lies far from zero
    // and an error of one does not matter. "1e400" gives 1 + 400, too large; "0.001e-400" gives -2
    // - 400, too small.
    return magnitude + exponent > 0;
}

// A re-reading of JSON text that follows the reader rules peers of the system know, for two
// things the parser does not say: the text and position of a syntax error, and where the n-th
// token lies. It emits one event per token in the parser's order, so tape indices match.
class Scanner {
public:
    // With `elide`, containers that begin at the first level too deep count as two tokens (their
    // begin and end) and their contents as none, as a tape read with DeepValues::skip holds them;
    // `spans` then lists where each lies, its closing byte included.
    Scanner(std::string_view text, std::size_t target, bool elide = false)
        : s_(text), target_(target), elide_(elide) {}

    // Walks the text once and leaves its result in the public fields. It ends in one of three
    // ways: `found` set, `failed` set, or neither when the text is well formed and has no token
    // with the target's number. The position and event count are not reset, so a scanner serves
    // for one run.
    void run();

    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;  // past the closing byte; the text's end when it broke off inside
    };
    // In text order and never nested, because a span is opened at one exact depth and deeper
    // containers lie inside it.
    std::vector<Span> spans;

    // `start` and `end` have a meaning only with `found`, `message` and `index` only with
    // `failed`.
    bool found = false;  // the target token was reached
    std::size_t start = 0;
    std::size_t end = 0;
    bool failed = false;  // a syntax error came first
    std::string message;
    std::size_t index = 0;

private:
    // What the scan expects next: a value, whatever may follow a finished value, or the next
    // element or member of the open container, its closing byte included.
    enum class State { value, after_value, array_next, object_next };

    void skip_space() {
        while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    }
    // Returns false so that a scanning step can record the fault and stop in one return statement.
    bool fail_at(std::size_t at, std::string text) {
        failed = true;
        index = at;
        message = std::move(text);
        return false;
    }
    // Reports the position just past the byte being looked at, or the text's end when no byte is
    // left.
    bool fail_peek(std::string text) { return fail_at(std::min(i_ + 1, s_.size()), std::move(text)); }
    // True when the scan should stop: the target token was reached. `level` is the token's depth:
    // a container's own level for its begin and end, one below its container for other tokens.
    bool emit(std::size_t from, std::size_t to, std::size_t level) {
        // Contents of an elided container are passed over without being counted. The container
        // itself has level kMaxJsonDepth + 1, so its begin and end still count, while everything
        // inside it has a higher level.
        if (elide_ && level > kMaxJsonDepth + 1) return false;
        // The comparison comes before the count goes up, so events are numbered from 0 like the
        // tokens of a tape.
        if (event_ == target_) {
            found = true;
            start = from;
            end = to;
            return true;
        }
        ++event_;
        return false;
    }
    // Steps to the next element or member of the open container, or past its end (`closed`).
    // False when the scan stops here.
    bool next_in(char close, bool first, bool& closed);
    bool literal(std::string_view word);
    bool number();
    bool string();
    bool hex4(unsigned& code);

    std::string_view s_;
    std::size_t target_;
    bool elide_;
    std::size_t i_ = 0;
    std::size_t event_ = 0;
    std::vector<char> open_;
};

// A false result means a fault or the target reached; the caller returns in both cases and the
// public fields tell which it was. On true without `closed`, i_ stands on a byte of the text that
// begins the next element or key.
bool Scanner::next_in(char close, bool first, bool& closed) {
    skip_space();
    if (i_ == s_.size()) return fail_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    if (s_[i_] == close) {
        // The end is emitted while the container is still in open_, so its level equals that of
        // its begin. The caller pops it afterwards.
        if (emit(i_, i_ + 1, open_.size())) return false;
        // Only the close of a container at the first level too deep completes a span. Deeper ones
        // close while open_ is longer, so the last span is still the one being closed here.
        if (elide_ && open_.size() == kMaxJsonDepth + 1) spans.back().end = i_ + 1;
        ++i_;
        closed = true;
        return true;
    }
    // The first element has no comma before it. For later ones the comma is required and a closing
    // byte right after it is refused: "[1,]" fails at index 4, just past the bracket.
    if (first) return true;
    if (s_[i_] != ',') return fail_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
    ++i_;
    skip_space();
    if (i_ == s_.size()) return fail_peek("EOF while parsing a value");
    if (s_[i_] == close) return fail_peek("trailing comma");
    return true;
}

// The caller has matched the first letter, so the comparison starts with the second. "nul" reports
// the end of the text at 3, "nulx" reports "expected ident" at 4.
bool Scanner::literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a value");
        if (s_[i_] != word[k]) return fail_at(i_ + 1, "expected ident");
        ++i_;
    }
    return true;
}

bool Scanner::number() {
    const std::size_t from = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a value");
    const char first = s_[i_++];
    // A zero may not be followed by another digit: "01" fails at index 2, just past the 1.
    if (first == '0') {
        if (i_ < s_.size() && text::is_ascii_digit(s_[i_])) return fail_peek("invalid number");
    } else if (text::is_ascii_digit(first)) {
        while (i_ < s_.size() && text::is_ascii_digit(s_[i_])) ++i_;
    } else {
        return fail_at(i_, "invalid number");
    }
    // A point needs at least one digit after it, so "1." and "1.x" both fail, the first as a text
    // that ended too soon.
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (i_ == s_.size()) return fail_peek("EOF while parsing a value");
        if (!text::is_ascii_digit(s_[i_])) return fail_peek("invalid number");
        while (i_ < s_.size() && text::is_ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a value");
        // The byte is consumed before the failure is reported, so i_ is already just past it and
        // the position agrees with that of fail_peek.
        if (!text::is_ascii_digit(s_[i_++])) return fail_at(i_, "invalid number");
        while (i_ < s_.size() && text::is_ascii_digit(s_[i_])) ++i_;
    }
    // The conversion serves only to test the range. from_chars reports numbers that are too large
    // and too small with the same code, and overflows() tells them apart: "1e400" is refused,
    // "1e-400" is accepted.
    const std::string_view text = s_.substr(from, i_ - from);
    double ignored = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), ignored);
    if (result.ec == std::errc::result_out_of_range && overflows(text)) return fail_at(i_, "number out of range");
    return true;
}

bool Scanner::hex4(unsigned& code) {
    // With fewer than four bytes left the text counts as broken off, and the fault is placed at
    // its end. As i_ never exceeds the size, the subtraction cannot wrap.
    if (s_.size() - i_ < 4) return fail_at(s_.size(), "EOF while parsing a string");
    code = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = s_[i_ + static_cast<std::size_t>(k)];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return fail_at(i_ + 4, "invalid escape");
        // Each digit shifts the earlier ones up by four bits: "00e9" passes through 0, 0 and 14 to
        // 14 * 16 + 9 = 233.
        code = code * 16 + digit;
    }
    i_ += 4;
    return true;
}

// Starts on the opening quote and ends just past the closing one. Bad UTF-8 is only noted on the
// way and reported at the closing quote, so a bad escape, a control character or the end of the
// text met before that quote takes precedence.
bool Scanner::string() {
    ++i_;
    int need = 0;  // continuation bytes still expected by the current UTF-8 sequence
    // The range allowed for the next continuation byte. Some lead bytes narrow it for the first
    // continuation byte, and accepting that byte widens it again to 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    bool bad_utf8 = false;
    for (;;) {
        if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a string");
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            // A sequence still waiting for continuation bytes at the quote is as bad as one with a
            // wrong byte.
            if (bad_utf8 || need != 0) return fail_at(i_, "invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            // A backslash cannot continue a multi-byte character, so an escape in the middle of
            // one spoils the string.
            if (need != 0) bad_utf8 = true;
            need = 0;
            ++i_;
            if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a string");
            const char e = s_[i_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    unsigned code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return fail_at(i_, "lone leading surrogate in hex escape");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        for (char expected : {'\\', 'u'}) {
                            if (i_ == s_.size()) return fail_at(i_, "EOF while parsing a string");
                            if (s_[i_++] != expected) return fail_at(i_, "unexpected end of hex escape");
                        }
                        unsigned low_code = 0;
                        if (!hex4(low_code)) return false;
                        if (low_code < 0xDC00 || low_code > 0xDFFF) {
                            return fail_at(i_, "lone leading surrogate in hex escape");
                        }
                    }
                    break;
                }
                default: return fail_at(i_, "invalid escape");
            }
            continue;
        }
        if (c < 0x20) return fail_at(i_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        ++i_;
        // A byte outside the range ends the sequence and marks the string. `low` and `high` may
        // then stay narrowed, which has no effect because bad_utf8 is not cleared again.
        if (need > 0) {
            if (c < low || c > high) {
                bad_utf8 = true;
                need = 0;
            } else {
                --need;
                low = 0x80;
                high = 0xBF;
            }
            continue;
        }
        if (c < 0x80) continue;
        // The lead byte sets how many bytes must follow. The narrowed ranges shut out overlong
        // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). Thus ED A0 80 is
        // refused, as A0 is above 9F, while E2 82 AC passes. C0, C1, F5 and above, and a
        // continuation byte without a lead are bad at once.
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, low = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
        else if (c == 0xED) need = 2, high = 0x9F;
        else if (c == 0xF0) need = 3, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, high = 0x8F;
        else bad_utf8 = true;
    }
}

// A loop over states, with the open brackets kept in open_, so deep nesting costs one heap byte a
// level and no call stack. For "[1]" the events are 0 for "[", 1 for "1" and 2 for "]"; with
// target 1 the scan stops with start 1 and end 2.
void Scanner::run() {
    auto& open = open_;
    bool first = false;
    State state = State::value;
    for (;;) {
        switch (state) {
            case State::value: {
                skip_space();
                if (i_ == s_.size()) {
                    fail_peek("EOF while parsing a value");
                    return;
                }
                const char c = s_[i_];
                const std::size_t from = i_;
                bool ok = true;
                if (c == 'n') ok = literal("null");
                else if (c == 't') ok = literal("true");
                else if (c == 'f') ok = literal("false");
                else if (c == '-' || text::is_ascii_digit(c)) ok = number();
                else if (c == '"') ok = string();
                else if (c == '[' || c == '{') {
                    // The container is not yet in open_, hence the + 1 for its own level; next_in
                    // emits the end at that same level.
                    if (emit(i_, i_ + 1, open.size() + 1)) return;
                    // The end is set to the text's end for now. next_in replaces it when the
                    // container closes; if the text breaks off first, it stays.
                    if (elide_ && open.size() == kMaxJsonDepth) spans.push_back({i_, s_.size()});
                    ++i_;
                    open.push_back(c);
                    first = true;
                    state = c == '[' ? State::array_next : State::object_next;
                    break;
                } else {
                    fail_peek("expected value");
                    return;
                }
                // The position covers the whole token, for a string both quotes included.
                if (!ok || emit(from, i_, open.size() + 1)) return;
                state = State::after_value;
                break;
            }
            case State::after_value:
                first = false;
                // Once the outermost value is complete only whitespace may follow, and the scan
                // ends here with or without a fault.
                if (open.empty()) {
                    skip_space();
                    if (i_ < s_.size()) fail_peek("trailing characters");
                    return;
                }
                state = open.back() == '[' ? State::array_next : State::object_next;
                break;
            case State::array_next:
            case State::object_next: {
                const bool array = state == State::array_next;
                bool closed = false;
                if (!next_in(array ? ']' : '}', first, closed)) return;
                if (closed) {
                    open.pop_back();
                    state = State::after_value;
                    break;
                }
                if (array) {
                    state = State::value;
                    break;
                }
                // next_in has checked that a byte is left, so this read stays inside the text.
                if (s_[i_] != '"') {
                    fail_peek("key must be a string");
                    return;
                }
                const std::size_t from = i_;
                // A key is an event of its own, at the same level as its value, just as the
                // parser's handlers count it.
                if (!string() || emit(from, i_, open.size() + 1)) return;
                skip_space();
                if (i_ == s_.size()) {
                    fail_peek("EOF while parsing an object");
                    return;
                }
                if (s_[i_] != ':') {
                    fail_peek("expected `:`");
                    return;
                }
                ++i_;
                first = false;
                state = State::value;
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parser handlers

// What the parser's handlers share: limits, the event count and the number rules of the system
// (non-negative integers unsigned, -0 a floating-point number, doubles rounded correctly).
class HandlerBase {
public:
    // These limits, which basic_parser asks of its handler, are set so high that they do not take
    // effect. Where a length must fit in 32 bits, TapeBuilder checks it itself.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    // Why a handler stopped the parse. stop_error turns it into the reader's message; `none` means
    // that the parser itself found the fault.
    enum class Failure : std::uint8_t { none, depth, range, size };
    Failure failure = Failure::none;
    // Index of the event being handled; on failure, the event that failed.
    std::uint32_t event = 0;

    HandlerBase() = default;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // Boost's default options refuse comments and parser_options() leaves that so; the handler
    // interface requires the two functions all the same.
    bool on_comment_part(boost::json::string_view, error_code&) { return true; }
    bool on_comment(boost::json::string_view, error_code&) { return true; }
    // A number may arrive in pieces. They collect here until the closing call, which passes only
    // the tail.
    bool on_number_part(boost::json::string_view part, error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }

protected:
    // `kind` tells which of the three values is the valid one.
    struct Number {
        TokenKind kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };

    // The error code only makes the parser stop; the reason lies in `failure`, which stop_error
    // looks at before the code.
    bool fail(Failure why, error_code& ec) {
        failure = why;
        ec = boost::json::make_error_code(boost::json::error::exception);
        return false;
    }
    bool enter(error_code& ec) {
        // The failure comes before the opening bracket is counted, so `event` is then the number
        // of that bracket.
        if (++depth_ > kMaxJsonDepth) return fail(Failure::depth, ec);
        return true;
    }
    void leave() { --depth_; }

    // Gives one kind to each integer whatever call delivered it: 5 becomes u64, -5 stays i64, and
    // -0 becomes the floating-point -0.0, since an integer would lose its sign.
    Number integer(std::int64_t v, boost::json::string_view tail) {
        Number n{TokenKind::i64};
        // The sign is the first byte of the whole number, which lies in number_ when pieces came
        // earlier and in the tail otherwise.
        const char first = number_.empty() ? (tail.empty() ? '\0' : tail.front()) : number_.front();
        number_.clear();
        if (v == 0 && first == '-') {
            n.kind = TokenKind::f64;
            n.d = -0.0;
        } else if (v >= 0) {
            n.kind = TokenKind::u64;
            n.u = static_cast<std::uint64_t>(v);
        } else {
            n.i = v;
        }
        return n;
    }
    Number unsigned_integer(std::uint64_t v) {
        // Pieces of this number must not run into the next one, so the buffer is emptied even
        // though its text is not needed here.
        number_.clear();
        Number n{TokenKind::u64};
        n.u = v;
        return n;
    }
    // Boost.JSON 1.81 may be off by one unit in the last place; std::from_chars rounds correctly.
    bool floating(double parsed, boost::json::string_view tail, Number& n, error_code& ec) {
        // The conversion needs the number's full text. Without earlier pieces the tail is already
        // that, and nothing is copied.
        std::string_view text(tail.data(), tail.size());
        if (!number_.empty()) {
            number_.append(tail.data(), tail.size());
            text = number_;
        }
        n.kind = TokenKind::f64;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), n.d);
        // Out of range covers both ends. If the parser's own result is infinite the number is too
        // large and refused; for one too small, such as 1e-400, the parser's result is taken.
        if (result.ec != std::errc{}) {
            if (result.ec == std::errc::result_out_of_range && std::isinf(parsed)) return fail(Failure::range, ec);
            n.d = parsed;
        }
        number_.clear();
        return true;
    }

    std::string number_;

private:
    int depth_ = 0;
};

// Turns each parser event into one token. On a tape that starts empty, a token's index therefore
// equals its event number, which lets locate() find the place of a token in the text. A
// container's begin token gets its `end` and `count` when the container closes.
class TapeBuilder : public HandlerBase {
public:
    TapeBuilder(Tape& tape, std::string_view input, bool own_strings)
        : tape_(tape), input_(input), own_(own_strings) {}

    bool on_object_begin(error_code& ec) { return begin(TokenKind::object_begin, ec); }
    bool on_object_end(std::size_t n, error_code& ec) { return finish(TokenKind::object_end, n, ec); }
    bool on_array_begin(error_code& ec) { return begin(TokenKind::array_begin, ec); }
    bool on_array_end(std::size_t n, error_code& ec) { return finish(TokenKind::array_end, n, ec); }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) { return part(s); }
    bool on_key(boost::json::string_view s, std::size_t, error_code& ec) { return text(TokenKind::key, s, ec); }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) { return part(s); }
    bool on_string(boost::json::string_view s, std::size_t, error_code& ec) { return text(TokenKind::string, s, ec); }
    bool on_int64(std::int64_t v, boost::json::string_view s, error_code&) { return number(integer(v, s)); }
    bool on_uint64(std::uint64_t v, boost::json::string_view, error_code&) { return number(unsigned_integer(v)); }
    bool on_double(double v, boost::json::string_view s, error_code& ec) {
        Number n{};
        return floating(v, s, n, ec) && number(n);
    }
    bool on_bool(bool b, error_code&) {
        Token t;
        t.kind = TokenKind::boolean;
        t.flag = b;
        return push(t);
    }
    bool on_null(error_code&) { return push(Token{}); }

    // Turns the null that stood in for a container too deep to keep into the container's begin
    // token, flagged, and its end token; one more event, as the elided scan counts it.
    void elide_last(char open) {
        // The null's token was the last one pushed. It is changed before push() adds the end
        // token, because growing the list may move the tokens and leave this reference dangling.
        Token& stand_in = tape_.tokens.back();
        stand_in.kind = open == '[' ? TokenKind::array_begin : TokenKind::object_begin;
        stand_in.flag = true;
        // The index that the end token is about to get.
        stand_in.end = static_cast<std::uint32_t>(tape_.tokens.size());
        Token end;
        end.kind = open == '[' ? TokenKind::array_end : TokenKind::object_end;
        push(end);
    }

    // Closes what the text left open, so that readers meet a flagged end where the text broke.
    void close_open() {
        // The innermost container closes first, so the ends nest properly. For "[{\"a\":true" the
        // tape holds four tokens; the object gets its end at index 4 and the array at 5. The ends
        // are added without push(), as they are no events of the text.
        while (!open_.empty()) {
            const std::uint32_t begin = open_.back();
            open_.pop_back();
            Token t;
            t.kind = tape_.tokens[begin].kind == TokenKind::object_begin ? TokenKind::object_end : TokenKind::array_end;
            t.flag = true;
            tape_.tokens[begin].end = static_cast<std::uint32_t>(tape_.tokens.size());
            tape_.tokens.push_back(t);
        }
    }

private:
    bool push(const Token& t) {
        tape_.tokens.push_back(t);
        ++event;
        return true;
    }
    bool begin(TokenKind kind, error_code& ec) {
        // A container too deep fails before anything is pushed, so the tape and open_ hold no
        // trace of it.
        if (!enter(ec)) return false;
        open_.push_back(static_cast<std::uint32_t>(tape_.tokens.size()));
        Token t;
        t.kind = kind;
        return push(t);
    }
    bool finish(TokenKind kind, std::size_t n, error_code& ec) {
        // A token stores its count in 32 bits, so a larger container is refused rather than cut
        // short.
        if (n > 0xFFFFFFFFu) return fail(Failure::size, ec);
        leave();
        const std::uint32_t begin = open_.back();
        open_.pop_back();
        // `end` is the index of the end token, so a reader can step over the container in one
        // move. For "[1,2]" the begin token at 0 gets end 3 and count 2.
        tape_.tokens[begin].end = static_cast<std::uint32_t>(tape_.tokens.size());
        tape_.tokens[begin].count = static_cast<std::uint32_t>(n);
        Token t;
        t.kind = kind;
        return push(t);
    }
    bool part(boost::json::string_view s) {
        text_.append(s.data(), s.size());
        return true;
    }
    // Stores a finished key or string. A text that came in one piece and lies inside the input can
    // be borrowed; one put together from parts, as with escapes, lies in text_, which is reused,
    // and must be copied to the tape.
    bool text(TokenKind kind, boost::json::string_view tail, error_code& ec) {
        std::string_view s(tail.data(), tail.size());
        bool borrowed = !own_;
        if (!text_.empty()) {
            text_.append(s);
            s = text_;
            borrowed = false;
        } else if (borrowed) {
            // The parser may also pass bytes from a buffer of its own, which do not outlive the
            // call, so only a text lying wholly inside the input is borrowed.
            borrowed = s.data() >= input_.data() && s.data() + s.size() <= input_.data() + input_.size();
        }
        if (s.size() > 0xFFFFFFFFu) return fail(Failure::size, ec);
        Token t;
        t.kind = kind;
        t.count = static_cast<std::uint32_t>(s.size());
        t.s = borrowed ? s.data() : tape_.keep(s);
        // Cleared only now, since `s` may have been a view of this buffer until the copy above was
        // made.
        text_.clear();
        return push(t);
    }
    bool number(const Number& n) {
        Token t;
        t.kind = n.kind;
        if (n.kind == TokenKind::u64) t.u = n.u;
        else if (n.kind == TokenKind::i64) t.i = n.i;
        else t.d = n.d;
        return push(t);
    }

    Tape& tape_;
    std::string_view input_;
    bool own_;
    // Begin tokens of the open containers, innermost last. They are indices because growing the
    // token list would invalidate pointers.
    std::vector<std::uint32_t> open_;
    std::string text_;
};

// Builds a json::value on Boost's value stack: elements are pushed first, and the end of a
// container folds the top `n` of them into one value. It counts events exactly as TapeBuilder
// does, so a failure can be located by the same scan.
class ValueBuilder : public HandlerBase {
public:
    // A small document, such as one call, is built without growing the stack on the heap.
    ValueBuilder() : stack_(json::storage_ptr(), scratch_, sizeof scratch_) { stack_.reset(); }

    // Moves the finished value out; it may be called only after a parse that ended without error.
    json::value release() { return stack_.release(); }

    bool on_object_begin(error_code& ec) { return enter(ec) && counted(); }
    bool on_object_end(std::size_t n, error_code&) {
        stack_.push_object(n);
        leave();
        return counted();
    }
    bool on_array_begin(error_code& ec) { return enter(ec) && counted(); }
    bool on_array_end(std::size_t n, error_code&) {
        stack_.push_array(n);
        leave();
        return counted();
    }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, error_code&) {
        stack_.push_key(s);
        return counted();
    }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, error_code&) {
        stack_.push_string(s);
        return counted();
    }
    bool on_int64(std::int64_t v, boost::json::string_view s, error_code&) { return number(integer(v, s)); }
    bool on_uint64(std::uint64_t v, boost::json::string_view, error_code&) { return number(unsigned_integer(v)); }
    bool on_double(double v, boost::json::string_view s, error_code& ec) {
        Number n{};
        return floating(v, s, n, ec) && number(n);
    }
    bool on_bool(bool b, error_code&) {
        stack_.push_bool(b);
        return counted();
    }
    bool on_null(error_code&) {
        stack_.push_null();
        return counted();
    }

private:
    bool counted() {
        ++event;
        return true;
    }
    bool number(const Number& n) {
        // Non-negative integers arrive here as u64, so a parsed 5 has the kind uint64, not int64.
        if (n.kind == TokenKind::u64) stack_.push_uint64(n.u);
        else if (n.kind == TokenKind::i64) stack_.push_int64(n.i);
        else stack_.push_double(n.d);
        return counted();
    }

    // Must stay declared before stack_, which gets its address on construction and is destroyed
    // first.
    alignas(json::value) unsigned char scratch_[1024];
    json::value_stack stack_;
};

// Makes the checks ValueBuilder makes and counts the events the same way, so a failure reads
// alike; it keeps only the kind of the outermost value.
class ValueChecker : public HandlerBase {
public:
    // Holds the outermost value's kind after a successful parse; before any event it is null.
    json::kind kind() const { return kind_; }

    bool on_object_begin(error_code& ec) { return enter(ec) && counted(json::kind::object); }
    bool on_object_end(std::size_t, error_code&) {
        leave();
        return counted(json::kind::object);
    }
    bool on_array_begin(error_code& ec) { return enter(ec) && counted(json::kind::array); }
    bool on_array_end(std::size_t, error_code&) {
        leave();
        return counted(json::kind::array);
    }
    bool on_key_part(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_key(boost::json::string_view, std::size_t, error_code&) { return counted(json::kind::string); }
    bool on_string_part(boost::json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(boost::json::string_view, std::size_t, error_code&) { return counted(json::kind::string); }
    bool on_int64(std::int64_t v, boost::json::string_view s, error_code&) { return number(integer(v, s)); }
    bool on_uint64(std::uint64_t v, boost::json::string_view, error_code&) { return number(unsigned_integer(v)); }
    bool on_double(double v, boost::json::string_view s, error_code& ec) {
        Number n{};
        return floating(v, s, n, ec) && number(n);
    }
    bool on_bool(bool, error_code&) { return counted(json::kind::bool_); }
    bool on_null(error_code&) { return counted(json::kind::null); }

private:
    bool counted(json::kind kind) {
        // Event 0 is the outermost value or its opening bracket. Later events, container ends
        // included, pass a kind too, but it is ignored.
        if (event == 0) kind_ = kind;
        ++event;
        return true;
    }
    bool number(const Number& n) {
        // The kinds match those of the value ValueBuilder would make from the same text.
        if (n.kind == TokenKind::u64) return counted(json::kind::uint64);
        if (n.kind == TokenKind::i64) return counted(json::kind::int64);
        return counted(json::kind::double_);
    }

    json::kind kind_ = json::kind::null;
};

boost::json::parse_options parser_options() {
    boost::json::parse_options options;
    options.max_depth = kParserDepth;
    return options;
}

// The error of a parse that stopped: a handler's own failure, or a syntax error re-read.
ReadError stop_error(std::string_view text, const HandlerBase& handler, const error_code& ec, std::size_t stopped,
                     bool elided = false) {
    // A handler's own failure is looked at first, as its error code says nothing of the cause. A
    // depth failure points just past the opening bracket, the others just past the end of the
    // token.
    switch (handler.failure) {
        case HandlerBase::Failure::depth:
            return locate(text, handler.event, Anchor::peek, "recursion limit exceeded", elided);
        case HandlerBase::Failure::range:
            return locate(text, handler.event, Anchor::after, "number out of range", elided);
        case HandlerBase::Failure::size:
            return locate(text, handler.event, Anchor::after, "string or container too large", elided);
        case HandlerBase::Failure::none: break;
    }
    // The parser's message and position are set aside and the text is scanned from its start for
    // the first fault.
    Scanner scanner(text, kNoTarget, elided);
    scanner.run();
    if (scanner.failed) return error_at(text, scanner.index, std::move(scanner.message));
    // Reached when the scan accepts what the parser refused; the parser's own position and message
    // then have to do.
    if (ec == boost::json::error::too_deep) return error_at(text, stopped, "recursion limit exceeded");
    return error_at(text, stopped, ec.message());
}

// Reads the text again with each container too deep to keep (as the elided scan found them)
// replaced by a null, which then becomes the container's flagged begin and its end. The parser
// never meets those levels, and the bytes inside them are walked once, by the scan, without
// recursion.
Tape read_tape_elided(std::string_view text, bool own, const std::vector<Scanner::Span>& spans) {
    Tape tape;
    tape.elided = true;
    tape.tokens.reserve(token_room_for(text));
    boost::json::basic_parser<TapeBuilder> parser(parser_options(), tape, text, own);
    error_code ec;
    std::size_t at = 0;
    std::size_t used = 0;
    // The parser gets the text before each span, then a null, and goes on after the span. With one
    // span from 130 to 140 it reads bytes 0 to 130, "null", and then the text from byte 140.
    // `used` counts positions in the original text, so the bytes of the nulls are left out.
    for (const auto& span : spans) {
        used = at + parser.write_some(true, text.data() + at, span.begin - at, ec);
        if (ec) break;
        static constexpr std::string_view kStandIn = "null";
        parser.write_some(true, kStandIn.data(), kStandIn.size(), ec);
        if (ec) break;
        // The null was passed whole, so its token is now the last on the tape, as elide_last
        // requires.
        parser.handler().elide_last(text[span.begin]);
        // For a container that was not closed this is the text's end. The last call then gets no
        // bytes and the parser reports an incomplete text.
        at = span.end;
        used = at;
    }
    // The first argument says that nothing follows, so the parser now settles whether the value is
    // complete.
    if (!ec) used = at + parser.write_some(false, text.data() + at, text.size() - at, ec);
    if (ec) {
        tape.syntax_error = stop_error(text, parser.handler(), ec, used, true);
        parser.handler().close_open();
    } else if (auto trailing = check_end(text, used)) {
        tape.syntax_error = std::move(trailing);
    }
    return tape;
}

// Reads one value into a tape; strings are copied when `own` is set, else borrowed where possible.
Tape read_tape(std::string_view text, bool own, DeepValues deep = DeepValues::refuse,
               std::vector<Token> storage = {}) {
    Tape tape;
    // The old storage is taken for its room. Its tokens are dropped, because indices must start at
    // 0 to agree with the event numbers.
    tape.tokens = std::move(storage);
    tape.tokens.clear();
    tape.tokens.reserve(token_room_for(text));
    boost::json::basic_parser<TapeBuilder> parser(parser_options(), tape, text, own);
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // Any other failure, or a caller that refuses deep values, goes on to the error below. The
        // tape begun here is dropped, and the second read fills a new one with room of its own.
        if (skips(deep) && parser.handler().failure == HandlerBase::Failure::depth) {
            // Rare, so the common text pays nothing for it: only a text that went too deep is
            // scanned for where its deep values lie and read again around them.
            Scanner scanner(text, kNoTarget, true);
            // A syntax error met by this scan is not looked at here: the spans found so far are
            // enough, and the second read stops at the fault and reports it.
            scanner.run();
            return read_tape_elided(text, own, scanner.spans);
        }
        // The tokens before the fault are kept along with the error, so a reader can still report
        // a fault in the content that comes earlier in the text, as the table page reader does.
        tape.syntax_error = stop_error(text, parser.handler(), ec, used);
        parser.handler().close_open();
    } else if (auto trailing = check_end(text, used)) {
        tape.syntax_error = std::move(trailing);
    }
    return tape;
}

}  // namespace

// Reads one value and leaves what follows it unjudged; `end` tells how far the parser got. A
// caller that wants the whole text to be one value must follow with check_end, as parse_value
// does.
Result<ValuePrefix, ReadError> parse_value_prefix(std::string_view text) {
    boost::json::basic_parser<ValueBuilder> parser(parser_options());
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return Err(stop_error(text, parser.handler(), ec, used));
    return ValuePrefix{parser.handler().release(), used};
}

Result<json::value, ReadError> parse_value(std::string_view text) {
    auto prefix = parse_value_prefix(text);
    if (!prefix) return Err(std::move(prefix).error());
    if (auto trailing = check_end(text, prefix->end)) return Err(std::move(*trailing));
    return std::move(prefix->value);
}

// Accepts and refuses the same texts as parse_value, with the same errors, but keeps no value in
// memory.
Result<json::kind, ReadError> check_value(std::string_view text) {
    boost::json::basic_parser<ValueChecker> parser(parser_options());
    error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return Err(stop_error(text, parser.handler(), ec, used));
    if (auto trailing = check_end(text, used)) return Err(std::move(*trailing));
    return parser.handler().kind();
}

// Tells whether only whitespace follows a value that ended at `end`. For "1 2" the scan stops on
// the 2 and reports "trailing characters" at index 3.
std::optional<ReadError> check_end(std::string_view text, std::size_t end) {
    while (end < text.size() && is_space(text[end])) ++end;
    if (end == text.size()) return std::nullopt;
    // The parser stops after a complete value, so "01" ends after "0"; re-reading names the
    // actual fault ("invalid number").
    Scanner scanner(text, kNoTarget);
    scanner.run();
    if (scanner.failed) return error_at(text, scanner.index, std::move(scanner.message));
    return error_at(text, end + 1, "trailing characters");
}

// Strings are borrowed where possible, so `text` must outlive the tape and everything still
// reading from it.
Tape text_tape(std::string_view text, DeepValues deep) { return read_tape(text, false, deep); }

// Takes the room of `spare` and leaves it moved from. To use the room again, the caller moves the
// tape's tokens back when it is done, as with_spare_tape does.
Tape text_tape(std::string_view text, std::vector<Token>& spare, DeepValues deep) {
    return read_tape(text, false, deep, std::move(spare));
}

// Finds the place of token `index` by scanning the text again, so tokens need not store positions.
// `elided` must say how the tape was read, or the scan counts differently. In "[true]" token 1
// starts at 1 and ends at 5: Anchor::at gives 1, peek 2 and after 5.
ReadError locate(std::string_view text, std::uint32_t index, Anchor anchor, std::string message, bool elided) {
    Scanner scanner(text, index, elided);
    scanner.run();
    // The scan met a syntax error before the token, or the text has fewer tokens; the error is
    // then placed at the text's end.
    if (!scanner.found) return error_at(text, text.size(), std::move(message));
    std::size_t at = scanner.end;
    switch (anchor) {
        case Anchor::after: break;
        case Anchor::at: at = scanner.start; break;
        case Anchor::after_space:
            while (at < text.size() && is_space(text[at])) ++at;
            break;
        case Anchor::peek: at = std::min(scanner.start + 1, text.size()); break;
    }
    return error_at(text, at, std::move(message));
}

}  // namespace json_text

// ---------------------------------------------------------------------------------------------
// Content

namespace {

// One tape holding a single null token, shared by default-made Content objects so that these
// allocate nothing. It is const, so sharing cannot change what another one holds.
std::shared_ptr<const Tape> null_tape() {
    static const std::shared_ptr<const Tape> tape = [] {
        auto t = std::make_shared<Tape>();
        t->tokens.emplace_back();
        return t;
    }();
    return tape;
}

// Writes a value in the layout TapeBuilder gives parsed text, so that contents from either source
// can be read and compared alike.
void append_value(Tape& tape, const json::value& value) {
    Token t;
    switch (value.kind()) {
        case json::kind::null: tape.tokens.push_back(t); return;
        case json::kind::bool_:
            t.kind = TokenKind::boolean;
            t.flag = value.get_bool();
            tape.tokens.push_back(t);
            return;
        case json::kind::int64:
            // Non-negative integers become u64, as in parsed text. Otherwise an int64 5 and a
            // parsed 5 would differ in kind and equal_at would call them unequal.
            if (value.get_int64() >= 0) {
                t.kind = TokenKind::u64;
                t.u = static_cast<std::uint64_t>(value.get_int64());
            } else {
                t.kind = TokenKind::i64;
                t.i = value.get_int64();
            }
            tape.tokens.push_back(t);
            return;
        case json::kind::uint64:
            t.kind = TokenKind::u64;
            t.u = value.get_uint64();
            tape.tokens.push_back(t);
            return;
        case json::kind::double_:
            t.kind = TokenKind::f64;
            t.d = value.get_double();
            tape.tokens.push_back(t);
            return;
        case json::kind::string: {
            const auto& s = value.get_string();
            t.kind = TokenKind::string;
            t.count = static_cast<std::uint32_t>(s.size());
            // The characters are copied, so the tape does not depend on `value` staying alive.
            t.s = tape.keep(std::string_view(s.data(), s.size()));
            tape.tokens.push_back(t);
            return;
        }
        case json::kind::array: {
            const auto& array = value.get_array();
            const auto begin = static_cast<std::uint32_t>(tape.tokens.size());
            t.kind = TokenKind::array_begin;
            t.count = static_cast<std::uint32_t>(array.size());
            tape.tokens.push_back(t);
            for (const auto& element : array) append_value(tape, element);
            // Looked up by index again, because appending the elements may have moved the tokens.
            tape.tokens[begin].end = static_cast<std::uint32_t>(tape.tokens.size());
            Token e;
            e.kind = TokenKind::array_end;
            tape.tokens.push_back(e);
            return;
        }
        case json::kind::object: {
            const auto& object = value.get_object();
            const auto begin = static_cast<std::uint32_t>(tape.tokens.size());
            t.kind = TokenKind::object_begin;
            t.count = static_cast<std::uint32_t>(object.size());
            tape.tokens.push_back(t);
            // Each member is a key token directly followed by its value, which readers rely on
            // when they find the value at the key's index plus one.
            for (const auto& member : object) {
                Token k;
                k.kind = TokenKind::key;
                k.count = static_cast<std::uint32_t>(member.key().size());
                k.s = tape.keep(std::string_view(member.key().data(), member.key().size()));
                tape.tokens.push_back(k);
                append_value(tape, member.value());
            }
            tape.tokens[begin].end = static_cast<std::uint32_t>(tape.tokens.size());
            Token e;
            e.kind = TokenKind::object_end;
            tape.tokens.push_back(e);
            return;
        }
    }
}

json::value value_at(const Tape& tape, std::uint32_t index) {
    const Token& t = tape.tokens[index];
    switch (t.kind) {
        case TokenKind::null: return nullptr;
        case TokenKind::boolean: return t.flag;
        case TokenKind::u64: return t.u;
        case TokenKind::i64: return t.i;
        case TokenKind::f64: return t.d;
        case TokenKind::string:
        case TokenKind::key: return json::string(t.text());
        case TokenKind::array_begin: {
            json::array array;
            array.reserve(t.count);
            // Stepping with next() visits the array's own elements and passes over whatever lies
            // inside them.
            for (std::uint32_t i = index + 1; i < t.end; i = tape.next(i)) array.push_back(value_at(tape, i));
            return array;
        }
        case TokenKind::object_begin: {
            json::object object;
            object.reserve(t.count);
            // `i` stands on a key and i + 1 on its value, so the step goes from the value to the
            // next key. For {"a":[1]} the key is at 1 and the array at 2 to 4; the step from 2
            // lands on 5, the object's end.
            for (std::uint32_t i = index + 1; i < t.end; i = tape.next(i + 1)) {
                // A key that occurs twice on the tape ends up once in the object, with the last
                // value. write_at, in contrast, writes both members.
                object[tape.tokens[i].text()] = value_at(tape, i + 1);
            }
            return object;
        }
        case TokenKind::object_end:
        case TokenKind::array_end: break;
    }
    // An end token begins no value, so an index on one yields null.
    return nullptr;
}

// Writes compact text straight from the tokens, without building a value. Members keep their
// order, and strings are escaped anew by the writer.
void write_at(std::string& out, const Tape& tape, std::uint32_t index) {
    const Token& t = tape.tokens[index];
    switch (t.kind) {
        case TokenKind::null: json_writer::null(out); return;
        case TokenKind::boolean: json_writer::boolean(out, t.flag); return;
        case TokenKind::u64: json_writer::u64(out, t.u); return;
        case TokenKind::i64: json_writer::i64(out, t.i); return;
        case TokenKind::f64: json_writer::f64(out, t.d); return;
        case TokenKind::string:
        case TokenKind::key: json_writer::string(out, t.text()); return;
        case TokenKind::array_begin:
            out.push_back('[');
            for (std::uint32_t i = index + 1; i < t.end; i = tape.next(i)) {
                if (i != index + 1) out.push_back(',');
                write_at(out, tape, i);
            }
            out.push_back(']');
            return;
        case TokenKind::object_begin:
            out.push_back('{');
            for (std::uint32_t i = index + 1; i < t.end; i = tape.next(i + 1)) {
                // A comma goes before each member but the first, which stands directly after the
                // begin token.
                if (i != index + 1) out.push_back(',');
                json_writer::string(out, tape.tokens[i].text());
                out.push_back(':');
                write_at(out, tape, i + 1);
            }
            out.push_back('}');
            return;
        case TokenKind::object_end:
        case TokenKind::array_end: return;
    }
}

void copy_at(Tape& to, const Tape& from, std::uint32_t index) {
    // The range runs up to and including the end token; for a value that is no container it is the
    // one token.
    const std::uint32_t last = from.tokens[index].is_begin() ? from.tokens[index].end : index;
    // How far the tokens move, as a signed number because they usually move down. A container at
    // 10 with its end at 14, copied to an empty tape, has offset -10, and its `end` becomes 4.
    const auto offset = static_cast<std::int64_t>(to.tokens.size()) - static_cast<std::int64_t>(index);
    for (std::uint32_t i = index; i <= last; ++i) {
        Token t = from.tokens[i];
        // The source may borrow its strings from a text or from its own chunks, so the copy takes
        // them into the target tape.
        if (t.kind == TokenKind::string || t.kind == TokenKind::key) t.s = to.keep(t.text());
        if (t.is_begin()) t.end = static_cast<std::uint32_t>(t.end + offset);
        to.tokens.push_back(t);
    }
}

// Compares the tokens in order, without recursion. The order of object members therefore counts,
// and so does the kind of a number: 1 and 1.0 are unequal.
bool equal_at(const Tape& a, std::uint32_t i, const Tape& b, std::uint32_t j) {
    const std::uint32_t a_last = a.tokens[i].is_begin() ? a.tokens[i].end : i;
    const std::uint32_t b_last = b.tokens[j].is_begin() ? b.tokens[j].end : j;
    // Different token counts settle it early: [1,2] spans 3 further tokens, [1,[2]] spans 5. It
    // also keeps `j` within its value in the loop below.
    if (a_last - i != b_last - j) return false;
    for (; i <= a_last; ++i, ++j) {
        const Token& x = a.tokens[i];
        const Token& y = b.tokens[j];
        if (x.kind != y.kind) return false;
        switch (x.kind) {
            case TokenKind::boolean: if (x.flag != y.flag) return false; break;
            case TokenKind::u64: if (x.u != y.u) return false; break;
            case TokenKind::i64: if (x.i != y.i) return false; break;
            case TokenKind::f64: if (x.d != y.d) return false; break;
            case TokenKind::string:
            case TokenKind::key: if (x.text() != y.text()) return false; break;
            // Nulls and container tokens need no more than the same kind. Since the ends are
            // compared as well, equal kinds throughout mean equal shape.
            default: break;
        }
    }
    return true;
}

}  // namespace

Content::Content() : tape_(null_tape()) {}

Content Content::from_value(const json::value& value) {
    auto tape = std::make_shared<Tape>();
    append_value(*tape, value);
    return Content(std::move(tape), 0);
}

Result<Content, ReadError> Content::parse(std::string_view text) {
    // Strings are copied to the tape, so the content does not depend on `text` after the call.
    // Values nested too deep are refused here, not skipped.
    Tape tape = json_text::read_tape(text, true);
    if (tape.syntax_error) return Err(std::move(*tape.syntax_error));
    return Content(std::make_shared<Tape>(std::move(tape)), 0);
}

// Takes only the value at `index`, so the copy keeps neither the rest of the source tape nor the
// text behind it alive.
Content Content::copy_of(const Tape& tape, std::uint32_t index) {
    auto copy = std::make_shared<Tape>();
    copy_at(*copy, tape, index);
    return Content(std::move(copy), 0);
}

json::value Content::to_value() const { return value_at(*tape_, index_); }

void Content::write_json(std::string& out) const { write_at(out, *tape_, index_); }

// Compares the values, not the tapes: the same value on two tapes, or at different indices, is
// equal.
bool operator==(const Content& a, const Content& b) { return equal_at(*a.tape_, a.index_, *b.tape_, b.index_); }

}  // namespace quorvale::protocol
