// runtime.cpp: the agent's runtime thread body and its signal watch.
// Asio restores the default action of a signal when its last listener goes away; the watch
// ignores SIGTERM and SIGINT from then on so that late signals cannot kill an exiting agent.
#include "runtime/runtime.hpp"

#include "runtime/run.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "base/log.hpp"
#include "startup_failure/startup_failure.hpp"
#include "runtime/log_target.hpp"

namespace quorvale::agent::runtime {

namespace net = boost::asio;

namespace {

// Ignores the signals it names once the listener that watched them is gone.
struct IgnoreAfterwards {
    bool sigterm = false;
    bool sigint = false;
    ~IgnoreAfterwards() {
        if (sigterm) std::signal(SIGTERM, SIG_IGN);
        if (sigint) std::signal(SIGINT, SIG_IGN);
    }
};

// The shutdown signals that could be listened for, on one signal set.
class ShutdownSignals {
public:
    ShutdownSignals(const net::any_io_executor& executor, const SignalFaults& faults) : set_(executor) {
        std::error_code term_error = add(SIGTERM, faults.sigterm);
        if (!term_error) {
            std::error_code int_error = add(SIGINT, faults.sigint);
            if (int_error) kLog.warn("could not wait for Ctrl-C; waiting for SIGTERM", {{"error", int_error}});
            return;
        }
        kLog.warn("could not register SIGTERM handler; falling back to Ctrl-C", {{"error", term_error}});
        std::error_code int_error = add(SIGINT, faults.sigint);
        if (int_error) kLog.error("could not wait for shutdown signals", {{"error", int_error}});
    }

    // Completes at the next shutdown signal; waits until cancelled when none is registered.
    net::awaitable<void> next() {
        if (!ignore_.sigterm && !ignore_.sigint) {
            async::Notify never;
            co_await never.notified();
        } else {
            co_await set_.async_wait(net::use_awaitable);
        }
    }

private:
    std::error_code add(int signal_number, const std::error_code& injected) {
        if (injected) return injected;
        boost::system::error_code ec;
        set_.add(signal_number, ec);
        if (ec) return std::error_code(ec.value(), std::generic_category());
        (signal_number == SIGTERM ? ignore_.sigterm : ignore_.sigint) = true;
        return {};
    }

    IgnoreAfterwards ignore_;  // destroyed after set_, which resets the signals' actions
    net::signal_set set_;
};

}  // namespace

AgentStart default_agent_start() {
    return [](std::optional<server_mode::ServerModeOptions> server, RuntimeLaunch launch, ShutdownToken root) {
        return startup_failure::run_recorded(std::move(server), launch, std::move(root), &run);
    };
}

namespace {

class SignalSetSource final : public ShutdownSignalSource {
public:
    SignalSetSource(const net::any_io_executor& executor, const SignalFaults& faults) : signals_(executor, faults) {}
    net::awaitable<void> next() override { return signals_.next(); }

private:
    ShutdownSignals signals_;
};

}  // namespace

std::shared_ptr<ShutdownSignalSource> ShutdownSignalSource::listen(const net::any_io_executor& executor, SignalFaults faults) {
    return std::make_shared<SignalSetSource>(executor, faults);
}

net::awaitable<void> wait_for_shutdown_signal(SignalFaults faults) {
    ShutdownSignals signals(co_await net::this_coro::executor, faults);
    co_await signals.next();
}

namespace {

net::awaitable<void> watch_signals(ShutdownToken root, std::shared_ptr<ShutdownSignals> signals) {
    co_await signals->next();
    root.cancel();
    for (;;) co_await signals->next();
}

}  // namespace

net::awaitable<void> signal_watch_task(ShutdownToken root, SignalFaults faults) {
    co_await watch_signals(std::move(root),
                           std::make_shared<ShutdownSignals>(co_await net::this_coro::executor, faults));
}

net::awaitable<Result<void, Error>> top_level(RuntimeLaunch launch, AgentStart start, SignalFaults faults) {
    ShutdownToken root;
    auto executor = co_await net::this_coro::executor;
    // Listening starts before the start runs, so no signal can end the process mid-start.
    auto signals = std::make_shared<ShutdownSignals>(executor, faults);
    // Detached on purpose: the watch lives until the runtime is shut down.
    async::spawn_detached(executor, watch_signals(root, std::move(signals)));
    // The start's arguments are made before the await: g++ 12 copies temporaries that live inside a
    // co_await expression bytewise into the coroutine frame, which breaks non-trivial ones.
    auto started = start(std::nullopt, launch, root);
    co_return co_await std::move(started);
}

Result<void, Error> block_on_agent(RuntimeLaunch launch, AgentStart start, SignalFaults faults) {
    auto runtime = async::Runtime::create();
    if (!runtime.ok()) return Err(std::move(runtime).error());
    auto joined = (*runtime)->block_on(top_level(launch, std::move(start), faults));
    (*runtime)->shutdown();
    if (joined.ok()) return std::move(joined).value();
    if (joined.error().is_panic()) {
        kLog.error("quorvale-agent runtime panicked", {{"error", joined.error().panic_message()}});
    }
    return Err(Error::message("quorvale-agent runtime thread panicked"));
}

}  // namespace quorvale::agent::runtime
