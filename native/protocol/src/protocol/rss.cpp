// rss.cpp: an RSS source, carried whole.
// All routines come from the codec of a record carried as a JSON value.
#include "protocol/rss.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(RssSourceDto)

}  // namespace quorvale::protocol
