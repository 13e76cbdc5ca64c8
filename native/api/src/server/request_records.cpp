// request_records.cpp: the readers and writers of the API's own records and of the host records
// it declares, instantiated once.
#include "server/request_records.hpp"

#include "protocol/codec.hpp"
#include "server/host_records.hpp"

namespace quorvale::api {

// Generates the JSON codec bodies for the records in this one source file, so that including the
// headers does not build them again everywhere. A record that declares QUORVALE_JSON_CODEC in its
// struct needs a matching line here. The final three types are not request bodies of
// request_records.hpp; they come with the host records.
QUORVALE_JSON_CODEC_IMPL(RenameTaskRequest)
QUORVALE_JSON_CODEC_IMPL(ChangeTaskUrlRequest)
QUORVALE_JSON_CODEC_IMPL(SiteAuthSaveRequest)
QUORVALE_JSON_CODEC_IMPL(RssItemActionRequest)
QUORVALE_JSON_CODEC_IMPL(RssValidateRequest)
QUORVALE_JSON_CODEC_IMPL(SetPluginEnabledRequest)
QUORVALE_JSON_CODEC_IMPL(InstallPluginDevRequest)
QUORVALE_JSON_CODEC_IMPL(PluginAuthRequest)
QUORVALE_JSON_CODEC_IMPL(MarketInstallRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairHelloRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairRevealRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairConfirmRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairApproveRequest)
QUORVALE_JSON_CODEC_IMPL(LinkDiscoveryRequest)
QUORVALE_JSON_CODEC_IMPL(LinkProbeRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairBeginRequest)
QUORVALE_JSON_CODEC_IMPL(LinkPairFinishRequest)
QUORVALE_JSON_CODEC_IMPL(LinkDeviceTaskRequest)
QUORVALE_JSON_CODEC_IMPL(SiteAuthEntryDto)
QUORVALE_JSON_CODEC_IMPL(SiteAuthCredentialDto)
QUORVALE_JSON_CODEC_IMPL(PluginAuthResponse)

}  // namespace quorvale::api
