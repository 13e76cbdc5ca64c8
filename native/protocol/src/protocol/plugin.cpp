// plugin.cpp: an installed plugin, carried whole.
// All routines come from the codec of a record carried as a JSON value.
#include "protocol/plugin.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(PluginDto)

}  // namespace quorvale::protocol
