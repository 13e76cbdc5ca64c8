/*
 * Turns the exception that ended a task into text, testing for cancellation first because that
 * arrives as an exception too.
 */
#include "async/task_failure.hpp"

#include "async/task.hpp"

namespace quorvale::async {

std::string describe_failure(const std::exception_ptr& error) {
    if (is_cancellation(error)) return "task was cancelled";
    try {
        // Needs a non-null `error`, as std::rethrow_exception does.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("task panicked: ") + e.what();
    } catch (...) {
        return "task panicked: unknown exception";
    }
}

}  // namespace quorvale::async
