// wake_signal.hpp: a notify-one wake-up that a cancelled wait cannot lose. The flag keeps it until
// a waiter takes it, the bell only rings; several raises before it is taken count as one.
// Wait with rung() (inside a race, say), then take(): false means the ring was stale.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"

namespace quorvale::async {

class WakeSignal {
public:
    void raise() {
        pending_.store(true);
        bell_.notify_one();
    }
    // True once per raise taken; a wait that ended without one was only a stale ring.
    bool take() { return pending_.exchange(false); }
    bool pending() const { return pending_.load(); }
    boost::asio::awaitable<void> rung() { return bell_.notified(); }
    // rung() as a source of wait_any.
    WakeSource rung_source() { return bell_.notified_source(); }

private:
    std::atomic<bool> pending_{false};
    Notify bell_;
};

}  // namespace quorvale::async
