// rss.cpp: the RSS source, item and feed validation records.
// All routines come from the member tables.
#include "protocol/rss.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(RssSourceDto)
QUORVALE_JSON_CODEC_IMPL(RssItemDto)
QUORVALE_JSON_CODEC_IMPL(RssValidateResponse)

}  // namespace quorvale::protocol
