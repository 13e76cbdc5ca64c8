// keep_awake.hpp: the sleep assertions held while downloads are active and the user wants the
// machine kept awake. Owned by the background-effects task; a failure is not retried until
// keep-awake has been switched off once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "platform/power_assertions.hpp"

namespace quorvale::agent::background_effects {

inline constexpr std::string_view kKeepAwakeReason = "Quorvale active download";

// KeepAwakeError: the system refused an assertion.
struct KeepAwakeError {
    std::int32_t code = 0;

    // "system: " and the return code's text.
    std::string display() const;
};

// KeepAwake: the held assertions (display, idle system sleep, system sleep; 0 = not taken; the
// display one is never taken). Destroying it releases them in that order.
class KeepAwake {
public:
    // Takes the idle-sleep and then the system-sleep assertion; when either is refused, the one
    // already taken is released before the error is returned. Blocking.
    static Result<KeepAwake, KeepAwakeError> create(std::shared_ptr<platform::PowerAssertions> assertions);

    KeepAwake(KeepAwake&& other) noexcept;
    KeepAwake& operator=(KeepAwake&& other) noexcept;
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;
    ~KeepAwake();

private:
    KeepAwake(std::shared_ptr<platform::PowerAssertions> assertions, std::array<std::uint32_t, 3> ids)
        : assertions_(std::move(assertions)), ids_(ids) {}
    void release();

    std::shared_ptr<platform::PowerAssertions> assertions_;
    std::array<std::uint32_t, 3> ids_{};
};

struct KeepAwakeState {
    std::shared_ptr<platform::PowerAssertions> assertions;
    std::optional<KeepAwake> held;
    bool failed = false;
};

// Brings the held assertions in line with `desired`: off releases and clears the failure; on
// takes them on the blocking pool unless they are held or the last attempt failed.
boost::asio::awaitable<void> apply(KeepAwakeState& state, bool desired);

}  // namespace quorvale::agent::background_effects
