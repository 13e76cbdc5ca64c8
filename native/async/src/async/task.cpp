// task.cpp: spawning tasks with a handle that can be awaited or aborted.
// An abort is recognised by the error Asio throws when a cancelled task next suspends, also when
// the awaitable operators wrapped it.
#include "async/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>

namespace quorvale::async {

bool is_cancellation(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // The operators wrap once per level; a bound keeps a cycle of wrappers from looping.
    for (int level = 0; current && level < 64; ++level) {
        try {
            std::rethrow_exception(current);
        } catch (const boost::system::system_error& e) {
            return e.code() == net::error::operation_aborted;
        } catch (const net::multiple_exceptions& e) {
            current = e.first_exception();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace quorvale::async

namespace quorvale::async::detail {

Executor base_executor(const Executor& executor) {
    if (auto* strand = executor.target<net::strand<Executor>>()) return base_executor(strand->get_inner_executor());
    if (auto* strand = executor.target<net::strand<net::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

void start(net::awaitable<void> task, std::shared_ptr<TaskControl> control) {
    auto slot = control->slot();
    auto strand = control->strand();
    net::co_spawn(std::move(strand), std::move(task),
                  net::bind_cancellation_slot(slot, [control = std::move(control)](std::exception_ptr error) {
                      control->ended(error);
                  }));
}

}  // namespace quorvale::async::detail
