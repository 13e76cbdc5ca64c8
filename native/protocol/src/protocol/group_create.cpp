// group_create.cpp: the group creation and preview records of the daemon's group calls.
// All routines come from the member tables.
#include "protocol/group_create.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(GroupItemRequest)
QUORVALE_JSON_CODEC_IMPL(CreateGroupRequest)
QUORVALE_JSON_CODEC_IMPL(CreateGroupResponse)
QUORVALE_JSON_CODEC_IMPL(ResolvePreviewRequest)
QUORVALE_JSON_CODEC_IMPL(PreviewVariantDto)
QUORVALE_JSON_CODEC_IMPL(PreviewItemDto)
QUORVALE_JSON_CODEC_IMPL(ResolvePreviewResponse)

}  // namespace quorvale::protocol
