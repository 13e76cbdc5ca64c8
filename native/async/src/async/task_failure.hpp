// task_failure.hpp: the text that logs and lane records give for whatever ended a task.
#pragma once

#include <exception>
#include <string>

namespace quorvale::async {

// "task was cancelled" for a cancellation (see `is_cancellation`), else "task panicked: " and the
// escaping exception's text.
std::string describe_failure(const std::exception_ptr& error);

}  // namespace quorvale::async
