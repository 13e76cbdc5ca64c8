// doctor.cpp: the doctor's findings as the diagnostics report carries them to a client.
// The records come from their member tables.
#include "protocol/doctor.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(DoctorRepair)
QUORVALE_JSON_CODEC_IMPL(DoctorCheck)
QUORVALE_JSON_CODEC_IMPL(DiagnosticsReport)

std::string_view wire_name(DoctorLevel level) { return enum_name(level); }

void DoctorCheck::to_value(json::object& report, const std::vector<DoctorCheck>& checks) {
    report.insert_or_assign("checks", protocol::to_value(checks));
}

}  // namespace quorvale::protocol
