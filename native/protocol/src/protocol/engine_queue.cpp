// engine_queue.cpp: the file-missing update record of the engine's queue messages.
// The other records of these messages are read and written through the message union.
#include "protocol/engine_queue.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(FileMissingUpdateDto)

}  // namespace quorvale::protocol
