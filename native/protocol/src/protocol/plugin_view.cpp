// plugin_view.cpp: the plugin view records' routines, instantiated here from their member tables.
#include "protocol/plugin_view.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(ViewNode)
QUORVALE_JSON_CODEC_IMPL(ViewOp)
QUORVALE_JSON_CODEC_IMPL(PluginViewFrameDto)

}  // namespace quorvale::protocol
