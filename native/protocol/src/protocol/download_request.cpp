// download_request.cpp: one download offered to the agent from outside.
// All routines come from the record's member table.
#include "protocol/download_request.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(DownloadRequest)

}  // namespace quorvale::protocol
