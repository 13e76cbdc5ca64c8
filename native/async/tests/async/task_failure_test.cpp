/*
 * Feeds stored exceptions of several kinds to describe_failure and compares the text, which must
 * tell a cancelled task from one that failed.
 */
#include "async/task_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace quorvale::async {
namespace {

TEST(TaskFailure, NamesCancellationsAndPanics) {
    // The same pointer is used bare and inside multiple_exceptions, the wrapper Asio's awaitable
    // operators throw, and both must give the same text.
    const auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    // The text for the reset connection comes from the library and the platform, so the row takes
    // it from what(). The last row throws an int, which has no message to show.
    const Row rows[] = {
        {"abort", aborted, "task was cancelled"},
        {"abort wrapped by the operators", std::make_exception_ptr(boost::asio::multiple_exceptions(aborted)),
         "task was cancelled"},
        {"standard exception", std::make_exception_ptr(std::runtime_error("disk gone")), "task panicked: disk gone"},
        {"other system error",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
         std::string("task panicked: ") +
             boost::system::system_error(boost::asio::error::connection_reset).what()},
        {"not an exception class", std::make_exception_ptr(42), "task panicked: unknown exception"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe_failure(row.error), row.expected);
    }
}

}  // namespace
}  // namespace quorvale::async
