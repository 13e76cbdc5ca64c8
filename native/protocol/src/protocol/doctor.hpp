// doctor.hpp: the doctor's findings as the diagnostics report carries them to a client.
// Only written, never read back: every item always has all six members, "repair" null when none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

enum class DoctorLevel { info, ok, warn, error };

constexpr auto json_enum(DoctorLevel) { return enumeration<DoctorLevel>("DoctorLevel", {"info", "ok", "warn", "error"}); }

std::string_view wire_name(DoctorLevel level);

// A repair the agent offers; a client sends these two members back to "agent.diagnostics.repair".
struct DoctorRepair {
    std::string action;
    std::string target;

    bool operator==(const DoctorRepair&) const = default;
    QUORVALE_JSON_CODEC(DoctorRepair);

    static constexpr auto json_record() {
        using R = DoctorRepair;
        return record("DoctorRepair", field("action", &R::action), field("target", &R::target));
    }
};

// One finding of the doctor.
struct DoctorCheck {
    std::string id;
    std::string target;
    DoctorLevel level = DoctorLevel::info;
    std::string detail;
    std::string hint;
    std::optional<DoctorRepair> repair;

    bool operator==(const DoctorCheck&) const = default;
    QUORVALE_JSON_CODEC(DoctorCheck);

    static constexpr auto json_record() {
        using R = DoctorCheck;
        return record("DoctorCheck",
                      field("id", &R::id),
                      field("target", &R::target),
                      field("level", &R::level),
                      field("detail", &R::detail),
                      field("hint", &R::hint),
                      field("repair", &R::repair, null_if_absent));
    }

    // Adds "checks", the findings in the doctor's order, to the report being built.
    static void to_value(json::object& report, const std::vector<DoctorCheck>& checks);
};

// The result of "agent.diagnostics.run"; "checks" comes last.
struct DiagnosticsReport {
    std::int64_t generated_at_unix_ms = 0;
    std::string app_version;
    std::string platform;
    std::string agent_data_dir;
    bool daemon_connected = false;
    std::vector<DoctorCheck> checks;

    bool operator==(const DiagnosticsReport&) const = default;
    QUORVALE_JSON_CODEC(DiagnosticsReport);

    static constexpr auto json_record() {
        using R = DiagnosticsReport;
        return record("DiagnosticsReport",
                      field("generatedAtUnixMs", &R::generated_at_unix_ms),
                      field("appVersion", &R::app_version),
                      field("platform", &R::platform),
                      field("agentDataDir", &R::agent_data_dir),
                      field("daemonConnected", &R::daemon_connected),
                      field("checks", &R::checks));
    }
};

}  // namespace quorvale::protocol
