// keep_awake.cpp: taking and releasing the sleep assertions.
#include "background_effects/keep_awake.hpp"

#include <exception>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "background_effects/log_target.hpp"

namespace quorvale::agent::background_effects {

// Takes two sleep assertions as one unit: create gives an object that owns both, or an error with
// neither kept, and destroying the object releases them. apply moves the state between off, held
// and failed, taking on the blocking pool but releasing directly. The error text shows the code as
// unsigned hex, so -1 reads 0xffffffff.
std::string KeepAwakeError::display() const {
    return fmt::format("system: power assertion refused (return code {:#010x})", static_cast<std::uint32_t>(code));
}

Result<KeepAwake, KeepAwakeError> KeepAwake::create(std::shared_ptr<platform::PowerAssertions> assertions) {
    auto idle = assertions->create(platform::kPreventUserIdleSystemSleep, kKeepAwakeReason);
    if (!idle) return Err(KeepAwakeError{idle.error()});
    auto system = assertions->create(platform::kPreventSystemSleep, kKeepAwakeReason);
    if (!system) {
        // No KeepAwake owns the first assertion yet, so no destructor would release it.
        assertions->release(*idle);
        return Err(KeepAwakeError{system.error()});
    }
    return KeepAwake(std::move(assertions), {0, *idle, *system});
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept : assertions_(std::move(other.assertions_)), ids_(other.ids_) {
    // The emptied source releases nothing when destroyed, so each id is released once.
    other.ids_ = {};
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
    if (this != &other) {
        // The ids held so far must go before they are overwritten, or they could no longer be
        // released.
        release();
        assertions_ = std::move(other.assertions_);
        ids_ = other.ids_;
        other.ids_ = {};
    }
    return *this;
}

KeepAwake::~KeepAwake() { release(); }

void KeepAwake::release() {
    for (auto& id : ids_) {
        if (id != 0 && assertions_) assertions_->release(id);
        id = 0;
    }
}

boost::asio::awaitable<void> apply(KeepAwakeState& state, bool desired) {
    if (!desired) {
        state.held.reset();
        // Clearing the mark lets the next switch to on try again.
        state.failed = false;
        co_return;
    }
    if (state.held || state.failed) co_return;
    std::optional<Result<KeepAwake, KeepAwakeError>> created;
    std::string job_failure;
    try {
        auto take = [assertions = state.assertions] { return KeepAwake::create(assertions); };
        created.emplace(co_await async::run_blocking(std::move(take)));
    } catch (const std::exception& e) {
        job_failure = e.what();
    } catch (...) {
        job_failure = "keep-awake job ended without a result";
    }
    // Still empty only when the job threw; a refusal arrives as an error inside the Result.
    if (!created) {
        state.failed = true;
        kLog.warn("keep-awake worker failed", {{"error", job_failure}});
    } else if (!*created) {
        state.failed = true;
        kLog.warn("could not inhibit sleep", {{"error", created->error().display()}});
    } else {
        state.held.emplace(std::move(*created).value());
    }
}

}  // namespace quorvale::agent::background_effects
