// Tests of thread naming and of the main-thread check.
// Each naming test runs on a thread of its own so the test runner's main thread keeps its name.
#include "platform/thread.hpp"

#include <pthread.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

namespace quorvale::agent::platform {
namespace {

std::string os_name_of_this_thread() {
    std::array<char, 64> buffer{};
    if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) != 0) return "<error>";
    return buffer.data();
}

TEST(ThreadName, ShortensToWhatLinuxKeeps) {
    struct Row {
        const char* full;
        const char* os;
    };
    const Row rows[] = {
        {"main", "main"},
        {"", ""},
        {"quorvale-worker", "quorvale-worker"},  // exactly 15 bytes: kept whole
        {"quorvale-agent-runtime", "agent-runtime"},
        {"quorvale-desktop-reaper", "desktop-reaper"},
        {"quorvale-sound-reaper", "sound-reaper"},
        {"quorvale-blocking-12", "blocking-12"},
        {"notification-action", "fication-action"},  // no prefix to drop: the tail is kept
        {"quorvale-gateway-session-pump", "ay-session-pump"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.full);
        const std::string os = os_thread_name(row.full);
        EXPECT_EQ(os, row.os);
        EXPECT_LE(os.size(), kOsThreadNameMax);
    }
}

TEST(ThreadName, ACharacterCutInTheMiddleIsDroppedWhole) {
    // 14 ASCII bytes after a two-byte character: the last 15 bytes would start on its second byte.
    const std::string full = "quorvale-xxxxx\xC3\xA4" "abcdefghijklmn";
    EXPECT_EQ(os_thread_name(full), "abcdefghijklmn");
}

TEST(ThreadName, TheOsGetsTheShortNameAndLogsTheFullOne) {
    std::string os_name;
    std::string full_name;
    std::thread worker([&] {
        set_current_thread_name("quorvale-agent-runtime");
        os_name = os_name_of_this_thread();
        full_name = current_thread_name();
    });
    worker.join();
    EXPECT_EQ(os_name, "agent-runtime");
    EXPECT_EQ(full_name, "quorvale-agent-runtime");
}

TEST(ThreadName, AThreadNeverNamedHereReportsItsOsName) {
    std::string name;
    std::thread worker([&] {
        ASSERT_EQ(::pthread_setname_np(::pthread_self(), "foreign-pool"), 0);
        name = current_thread_name();
    });
    worker.join();
    EXPECT_EQ(name, "foreign-pool");
}

TEST(ThreadName, NamesBelongToTheirThread) {
    std::string other;
    std::thread worker([&] {
        set_current_thread_name("quorvale-desktop-reaper");
        other = current_thread_name();
    });
    worker.join();
    EXPECT_EQ(other, "quorvale-desktop-reaper");
    EXPECT_NE(current_thread_name(), "quorvale-desktop-reaper");
}

TEST(MainThread, OnlyTheProcessMainThreadIsMain) {
    EXPECT_TRUE(is_main_thread());
    bool worker_is_main = true;
    std::thread worker([&] { worker_is_main = is_main_thread(); });
    worker.join();
    EXPECT_FALSE(worker_is_main);
}

}  // namespace
}  // namespace quorvale::agent::platform
