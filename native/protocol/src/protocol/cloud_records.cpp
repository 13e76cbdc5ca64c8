// cloud_records.cpp: the cloud account and device records.
// All routines come from the member tables.
#include "protocol/cloud_records.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(CloudUser)
QUORVALE_JSON_CODEC_IMPL(CloudDevice)

std::string_view wire_name(CloudUserStatus status) { return enum_name(status); }

}  // namespace quorvale::protocol
