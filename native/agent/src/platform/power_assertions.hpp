// power_assertions.hpp: the system's sleep assertions, which keep the machine awake while held.
// This build has no such facility: StandinPowerAssertions keeps the assertions it holds in memory
// and the latest calls it was asked for, and can be told to refuse a type so the failure path runs.
// Keep-awake switches with the downloads for the agent's whole life, so nothing it keeps grows with
// the number of calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvale::agent::platform {

inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr std::string_view kPreventSystemSleep = "PreventSystemSleep";
// The return code of an assertion the system does not support.
inline constexpr std::int32_t kAssertionUnsupported = static_cast<std::int32_t>(0xE00002C7);

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;
    // Takes an assertion of `type` (switched on) named `reason`: its id (never 0), or the system's
    // return code.
    [[nodiscard]] virtual Result<std::uint32_t, std::int32_t> create(std::string_view type, std::string_view reason) = 0;
    // Gives an assertion up; unknown ids are ignored.
    virtual void release(std::uint32_t id) = 0;
};

class StandinPowerAssertions final : public PowerAssertions {
public:
    // How many of the latest calls calls() reports.
    static constexpr std::size_t kRecentCalls = 64;

    struct Held {
        std::string type;
        std::string reason;
        bool operator==(const Held&) const = default;
    };

    Result<std::uint32_t, std::int32_t> create(std::string_view type, std::string_view reason) override;
    void release(std::uint32_t id) override;

    // Every later creation of `type` fails with `code`, until allowed again.
    void refuse(std::string_view type, std::int32_t code = kAssertionUnsupported);
    void allow(std::string_view type);

    // The assertions held now, by id.
    std::map<std::uint32_t, Held> held() const;
    // "create <type>", "refused <type>" and "release <type>" in call order: the latest
    // kRecentCalls of them.
    std::vector<std::string> calls() const;

private:
    void record_call(std::string call);
    std::uint32_t take_id();

    mutable std::mutex mutex_;
    std::map<std::string, std::int32_t, std::less<>> refused_;
    std::map<std::uint32_t, Held> held_;
    std::deque<std::string> calls_;
    std::uint32_t next_id_ = 1;
};

}  // namespace quorvale::agent::platform
