/*
 * Checks how a caught exception of any type is turned into a message, and how an installed
 * reporter replaces that plain message.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvale {
namespace {

// Throws and catches the value to get a real exception_ptr. Taking it by value makes a literal
// arrive as `const char*`.
std::exception_ptr thrown(auto value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

TEST(Panic, MessageOfWhatWasThrown) {
    EXPECT_EQ(panic_message_of(thrown(std::runtime_error("table corrupted"))), "table corrupted");
    EXPECT_EQ(panic_message_of(thrown(std::string("plain text"))), "plain text");
    EXPECT_EQ(panic_message_of(thrown("literal")), "literal");
    EXPECT_EQ(panic_message_of(thrown(42)), "non-string panic payload");
}

std::string recording_reporter(const std::exception_ptr& error) {
    return "reported: " + panic_message_of(error);
}

TEST(Panic, InstalledReporterSeesEveryPanic) {
    set_panic_reporter(&recording_reporter);
    EXPECT_EQ(report_panic(thrown(std::logic_error("x"))), "reported: x");
    // The reporter is process-wide; null brings back the plain message.
    set_panic_reporter(nullptr);
    EXPECT_EQ(report_panic(thrown(std::logic_error("x"))), "x");
}

}  // namespace
}  // namespace quorvale
