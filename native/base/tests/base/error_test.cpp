#include "base/error.hpp"

#include <gtest/gtest.h>

namespace quorvale::sample {

enum class StoreErrc { locked, io, json, two };

constexpr std::string_view error_text(StoreErrc kind) {
    switch (kind) {
        case StoreErrc::locked: return "agent state is already locked";
        case StoreErrc::io: return "agent state I/O failed: {}";
        case StoreErrc::json: return "agent state JSON is invalid: {}";
        case StoreErrc::two: return "SHA-256 mismatch: expected {}, got {}";
    }
    return "";
}

using StoreError = CodedError<StoreErrc>;

namespace {

TEST(CodedError, FillsPlaceholdersInOrder) {
    struct Row {
        const char* name;
        StoreError error;
        std::string expected;
    };
    const Row rows[] = {
        {"no placeholder", StoreError(StoreErrc::locked), "agent state is already locked"},
        {"one", StoreError(StoreErrc::io, {"disk full"}), "agent state I/O failed: disk full"},
        {"two", StoreError(StoreErrc::two, {"ab", "cd"}), "SHA-256 mismatch: expected ab, got cd"},
        {"missing argument stays visible", StoreError(StoreErrc::two, {"ab"}), "SHA-256 mismatch: expected ab, got {}"},
        {"braces in an argument are not refilled", StoreError(StoreErrc::two, {"{}", "x"}),
         "SHA-256 mismatch: expected {}, got x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display(), row.expected);
    }
}

TEST(CodedError, ComparesByKind) {
    StoreError error(StoreErrc::json, {"x"});
    EXPECT_TRUE(error == StoreErrc::json);
    EXPECT_FALSE(error == StoreErrc::io);
}

TEST(ErrorChain, JoinsCausesWithColons) {
    Error root = Error::system(std::make_error_code(std::errc::permission_denied));
    Error store = StoreError(StoreErrc::io, {"write agent-state.json"}, root);
    Error top = store.context("could not save settings");

    EXPECT_EQ(top.display(), "could not save settings");
    EXPECT_EQ(format_error_chain(top),
              "could not save settings: agent state I/O failed: write agent-state.json: Permission denied");
    ASSERT_NE(store.get_if<StoreError>(), nullptr);
    EXPECT_EQ(store.get_if<StoreError>()->kind(), StoreErrc::io);
    EXPECT_EQ(top.get_if<StoreError>(), nullptr);
}

TEST(ErrorChain, SingleErrorIsItsOwnText) {
    EXPECT_EQ(format_error_chain(Error::message("could not resolve application data directory")),
              "could not resolve application data directory");
}

}  // namespace

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        std::string_view text;
        std::string_view quoted;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
        {std::string_view("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace quorvale::sample
