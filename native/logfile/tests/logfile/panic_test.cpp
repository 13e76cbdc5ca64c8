/*
 * Follows a panic, meaning an exception that escapes or is reported, from its payload to the
 * record in the agent's log. The early tests check the pieces on their own: message text, thread
 * name, and a record written under a manual clock. The later ones run in a child process, because
 * the terminate handler and the installed log file belong to the whole process and a panic may end
 * it. The child reports through its exit code and stderr, and the parent then reads the log from
 * the folder both use. The last two tests cover which throws keep a site and the slot that holds
 * the log file.
 */
#include "logfile/panic.hpp"

#include <pthread.h>

#include <cerrno>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/throw_exception.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logfile/slot.hpp"
#include "test_files.hpp"

namespace quorvale::logfile {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using test_files::lines_of;
using test_files::read_file;
using test_files::TempDir;

// Throws for real and catches the result, so a hook on throwing sees it, which the throw-site
// tests depend on. The parameter is taken by value, so a string literal decays to const char*,
// while a derived type such as wrapexcept keeps its own type when thrown.
std::exception_ptr thrown(auto value) {
    try {
        throw value;
    } catch (...) {
        return std::current_exception();
    }
}

// Text is taken from std::exception, std::string and const char* payloads. Everything else, here
// an int and a null exception_ptr, falls back to one fixed text, so a null pointer must not be
// rethrown.
TEST(PanicMessage, TextPayloadsAndOthers) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        const char* expected;
    };
    const Row rows[] = {
        {"std::exception", thrown(std::runtime_error("index out of range")), "index out of range"},
        {"std::string", thrown(std::string("built at run time")), "built at run time"},
        {"string literal", thrown("fixed text"), "fixed text"},
        {"number", thrown(42), "non-string panic payload"},
        {"nothing", std::exception_ptr(), "non-string panic payload"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(panic_message(row.error), row.expected);
    }
}

// The main flag is decided first, so the main thread is "main" whatever the system calls it. On
// Linux a new thread inherits its creator's name, so another thread that still bears the process
// name has not been named and is shown as "<unnamed>".
TEST(PanicThreadName, UnnamedThreadsGetAStandInName) {
    struct Row {
        const char* os_name;
        bool is_main;
        const char* expected;
    };
    const Row rows[] = {
        {"", true, "main"},
        {"quorvale-agent", true, "main"},  // the process's own name: never named
        {"main", true, "main"},
        {"", false, "<unnamed>"},
        {"quorvale-agent", false, "<unnamed>"},
        {"quorvale-agent-r", false, "quorvale-agent-r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.os_name) + (row.is_main ? " main" : " other"));
        EXPECT_EQ(thread_display_name(row.os_name, row.is_main, "quorvale-agent"), row.expected);
    }
    // The system cuts names to 15 bytes, so an inherited long process name is cut too.
    EXPECT_EQ(thread_display_name("quorvale_logfil", false, "quorvale_logfile_tests"), "<unnamed>");
}

TEST(PanicThreadName, ReadsTheCurrentThread) {
    EXPECT_EQ(current_thread_name(), "main");
    std::string unnamed, named;
    // join() both ends the thread and orders its write to the captured string before the checks
    // below read it.
    std::thread([&] { unnamed = current_thread_name(); }).join();
    // The name set here is exactly 15 bytes long, the most Linux accepts besides the terminator.
    // One more byte would make pthread_setname_np fail and leave the inherited name in place.
    std::thread([&] {
        ::pthread_setname_np(::pthread_self(), "quorvale-file-i");
        named = current_thread_name();
    }).join();
    EXPECT_EQ(unnamed, "<unnamed>");
    EXPECT_EQ(named, "quorvale-file-i");
}

TEST(PanicRecord, IsOneErrorRecordWithIndentedBacktrace) {
    TempDir tmp;
    ManualClock clock;
    auto file = std::move(LogFile::open(tmp.path(), "agent", "", clock)).value();
    const std::string backtrace = capture_backtrace();
    // With an empty backtrace the record would have no frame lines for the loop below to look at.
    ASSERT_FALSE(backtrace.empty());
    EXPECT_TRUE(write_panic_record(*file, panic_text("worker", "src/x.cpp:12", "boom", backtrace)));

    // Opening the file has already written one line, so the panic is lines[1] and its frames start
    // at lines[2]. The timestamp can be compared exactly because it comes from the manual clock.
    const auto lines = lines_of(read_file(file->path()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2024-05-06T07:08:09.000Z ERROR panic in thread 'worker' at src/x.cpp:12: boom");
    // Each remaining line must be a numbered frame indented by at least five spaces. None may
    // start with a timestamp, which is what makes the whole panic a single record.
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_THAT(lines[i], ContainsRegex("^     +[0-9]+: "));
}

TEST(PanicRecord, GivesUpAfter200MillisecondsWhenTheLockIsHeld) {
    TempDir tmp;
    ManualClock clock;
    auto file = std::move(LogFile::open(tmp.path(), "agent", "", clock)).value();
    const std::string before = read_file(file->path());
    // The test never moves the clock itself, so the time measured below is what write_panic_record
    // spent waiting on it.
    const auto start = clock.monotonic_now();
    {
        // The panicking thread itself holds the lock, as when a write panics.
        auto held = file->lock();
        // The lock stays held by this same thread for the whole call, so a plain blocking lock
        // would never return. The call has to give up and say so with false.
        EXPECT_FALSE(write_panic_record(*file, "panic in thread 'main' at a:1: x"));
    }
    // The wait lasts at least the deadline and overshoots it by at most one retry step, since a
    // last pause may begin just before the deadline.
    EXPECT_GE(clock.monotonic_now() - start, kPanicLockDeadline);
    EXPECT_LE(clock.monotonic_now() - start, kPanicLockDeadline + kPanicLockRetry);
    // Giving up must leave the file byte for byte as it was, with no partial record.
    EXPECT_EQ(read_file(file->path()), before);
}

// An exception leaving a std::thread function calls std::terminate, which enters the installed
// hook. The text expected on stderr is the one libstdc++'s default handler prints, so matching it
// proves that the hook passed control on after logging.
TEST(PanicHookDeathTest, TerminateLogsThePanicThenRunsThePreviousHandler) {
    TempDir tmp;
    EXPECT_DEATH(
        {
            install_log_file(std::move(LogFile::open(tmp.path(), "agent", "")).value());
            install_panic_hook();
            install_panic_hook();  // a second call changes nothing
            std::thread([] {
                ::pthread_setname_np(::pthread_self(), "quorvale-sound");
                throw std::runtime_error("sound device vanished");
            }).join();
        },
        "terminate called after throwing an instance of 'std::runtime_error'");
    const std::string log = read_file(tmp.path() / "agent.log");
    // The location is <unknown> although the exception was thrown in the normal way: the throw
    // site appears only on the report_escaped_panic path tested further down.
    EXPECT_THAT(log, HasSubstr(" ERROR panic in thread 'quorvale-sound' at <unknown>: sound device vanished\n      0: "));
    // The panic is logged once, by this handler only.
    EXPECT_EQ(log.find("panic in thread"), log.rfind("panic in thread"));
}

// report_panic, unlike the terminate path, returns the message and lets the process go on. The
// child's memory is lost to the parent, so the returned text is compared in the child and passed
// on as exit code 0 or 1.
TEST(PanicReportDeathTest, ReportPanicLogsWithTheCallersLocation) {
    TempDir tmp;
    EXPECT_EXIT(
        {
            install_log_file(std::move(LogFile::open(tmp.path(), "agent", "")).value());
            std::string message;
            std::thread([&] {
                ::pthread_setname_np(::pthread_self(), "cdn-worker");
                try {
                    throw std::logic_error("queue corrupted");
                } catch (...) {
                    message = report_panic(std::current_exception());
                }
            }).join();
            std::exit(message == "queue corrupted" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "thread 'cdn-worker' panicked at .*panic_test.cpp:[0-9]+:\nqueue corrupted");
    EXPECT_THAT(read_file(tmp.path() / "agent.log"),
                ContainsRegex(" ERROR panic in thread 'cdn-worker' at [^ ]*panic_test.cpp:[0-9]+: queue corrupted\n"));
}

// The exception_ptr keeps the exception alive after its thread has ended, and the site is looked
// up through it. The record therefore names 'main', the reporting thread, while its location and
// frames come from the throw on the other thread.
TEST(PanicReportDeathTest, AnEscapedPanicIsLocatedWhereItWasThrownWithTheBacktraceFromThere) {
    TempDir tmp;
    EXPECT_EXIT(
        {
            install_log_file(std::move(LogFile::open(tmp.path(), "agent", "")).value());
            // Thrown on one thread and reported on another, as a task's join reports it.
            std::exception_ptr error;
            std::thread([&] { error = thrown(std::runtime_error("index broken")); }).join();
            const auto site = throw_site(error);
            const std::string message = report_escaped_panic(error);
            std::exit(site && !site->backtrace.empty() && message == "index broken" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "thread 'main' panicked at thrown at .+:\nindex broken");
    const std::string log = read_file(tmp.path() / "agent.log");
    EXPECT_THAT(log, ContainsRegex(" ERROR panic in thread 'main' at thrown at [^\n]+: index broken\n      0: "));
    EXPECT_THAT(log, Not(HasSubstr("<unknown>")));
}

// std::make_exception_ptr builds the exception without a throw that could be recorded, so
// throw_site is empty. The report must still carry the message, with <unknown> as its location.
TEST(PanicReportDeathTest, AnEscapedPanicWhoseThrowWasNotSeenIsUnknown) {
    TempDir tmp;
    EXPECT_EXIT(
        {
            install_log_file(std::move(LogFile::open(tmp.path(), "agent", "")).value());
            const auto error = std::make_exception_ptr(std::runtime_error("made, not thrown"));
            const bool unseen = !throw_site(error).has_value();
            report_escaped_panic(error);
            std::exit(unseen ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "panicked at <unknown>:\nmade, not thrown");
}

// A cancellation is ECANCELED in the system category; the same number in the generic category is a
// different error and is recorded. A multiple_exceptions is judged by the first exception it
// carries.
TEST(ThrowSite, IsKeptForEveryThrowButACancellation) {
    const auto system_error = [](int code) {
        return boost::system::system_error(boost::system::error_code(code, boost::system::system_category()));
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool recorded;
    };
    // The wrapped rows throw a type derived from system_error, so a test for that exact type alone
    // would miss the first one.
    const Case cases[] = {
        {"cancellation, wrapped as the library throws it", thrown(boost::wrapexcept<boost::system::system_error>(
                                                                 system_error(ECANCELED))),
         false},
        {"cancellation, bare", thrown(system_error(ECANCELED)), false},
        {"another system error", thrown(boost::wrapexcept<boost::system::system_error>(system_error(ETIMEDOUT))),
         true},
        {"ECANCELED of another category",
         thrown(boost::system::system_error(boost::system::error_code(ECANCELED, boost::system::generic_category()))),
         true},
        {"not a system error", thrown(std::runtime_error("index broken")), true},
        {"a race of cancelled waits, cut short", thrown(boost::asio::multiple_exceptions(
                                                      std::make_exception_ptr(system_error(ECANCELED)))),
         false},
        {"a race of failed waits", thrown(boost::asio::multiple_exceptions(
                                       std::make_exception_ptr(system_error(ETIMEDOUT)))),
         true},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(throw_site(entry.error).has_value(), entry.recorded) << entry.name;
    }
}

// The slot is process-wide and keeps its first file, so filling it in the test process itself
// would affect other tests. The second install returns false and the pointer to the first file
// stays valid.
TEST(LogFileSlot, IsFilledOnce) {
    TempDir tmp;
    EXPECT_EXIT(
        {
            const bool empty_at_start = installed_log_file() == nullptr;
            auto first = std::move(LogFile::open(tmp.path(), "first", "")).value();
            LogFile* first_ptr = first.get();
            const bool installed = install_log_file(std::move(first));
            const bool second = install_log_file(std::move(LogFile::open(tmp.path(), "second", "")).value());
            std::exit(empty_at_start && installed && !second && installed_log_file() == first_ptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvale::logfile
