// rss_source.cpp: the reader and writer of the declared RSS source, instantiated once.
#include "server/rss_source.hpp"

#include "protocol/codec.hpp"

namespace quorvale::api {

QUORVALE_JSON_CODEC_IMPL(RssSourceRecord)

}  // namespace quorvale::api
