// task.cpp: spawning tasks with a handle that can be awaited or aborted.
// An abort is recognised by the error Asio throws when a cancelled task next suspends.
#include "async/task.hpp"

#include <boost/asio/io_context.hpp>

namespace quorvale::async::detail {

bool is_operation_aborted(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == net::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

Executor base_executor(const Executor& executor) {
    if (auto* strand = executor.target<net::strand<Executor>>()) return base_executor(strand->get_inner_executor());
    if (auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

}  // namespace quorvale::async::detail
