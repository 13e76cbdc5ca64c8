// unavailable_host.cpp: the answers of a host with nothing behind it.
#include "server/unavailable_host.hpp"

namespace quorvale::api {

// Gives each host operation a fixed answer that needs no engine, storage or network. Methods
// returning HostResult finish at once with the unavailable error and ignore their arguments, so a
// route can report that the host is not ready. The few whose return type has no room for an error
// give none or an empty container instead. Apart from is_trusted_proxy and subscribe_events, which
// are plain functions, the bodies are coroutines that finish without awaiting anything. Calls
// leave no state behind, so their order does not matter.
HostResult<std::vector<protocol::TaskDto>> UnavailableHost::list_tasks() {
    co_return Err(ApiHostError::unavailable());
}

// An error, not an empty optional: success with none would say that the task does not exist,
// though nothing was looked up.
HostResult<std::optional<protocol::TaskDto>> UnavailableHost::get_task(std::string) {
    co_return Err(ApiHostError::unavailable());
}

// The request is dropped unread and no id is made up, so a caller never holds an id that belongs
// to no task.
HostResult<std::string> UnavailableHost::create_task(protocol::CreateTaskRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::delete_task(std::string, bool) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::pause_task(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::resume_task(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::rename_task(std::string, std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::change_task_url(std::string, std::string) {
    co_return Err(ApiHostError::unavailable());
}

// Fails even though there is nothing to pause; a success would tell the client that its downloads
// had been stopped.
HostResult<void> UnavailableHost::pause_all() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::resume_all() {
    co_return Err(ApiHostError::unavailable());
}

// An empty list would read as a host that has no queues, so this too is an error.
HostResult<std::vector<protocol::QueueDto>> UnavailableHost::list_queues() {
    co_return Err(ApiHostError::unavailable());
}

// The download is not kept for later. The error tells the caller that it was not accepted, so
// sending it again is up to the caller.
HostResult<void> UnavailableHost::submit_external_download(protocol::DownloadRequest) {
    co_return Err(ApiHostError::unavailable());
}

// The return type carries no error, so a caller cannot tell this empty map from a host that has no
// values to report.
net::awaitable<std::map<std::string, std::string>> UnavailableHost::config_values() {
    co_return std::map<std::string, std::string>{};
}

net::awaitable<std::optional<std::string>> UnavailableHost::ui_language() {
    co_return std::nullopt;
}

// Unlike reading, writing can fail and does, so settings are not silently lost behind a success.
HostResult<void> UnavailableHost::patch_config(std::map<std::string, std::string>) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<SiteAuthEntryDto>> UnavailableHost::list_site_auth() {
    co_return Err(ApiHostError::unavailable());
}

// None would mean that no login is stored for the site; the error keeps that apart from not being
// able to look.
HostResult<std::optional<SiteAuthCredentialDto>> UnavailableHost::get_site_auth(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<SiteAuthEntryDto> UnavailableHost::save_site_auth(SiteAuthSaveRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::delete_site_auth(std::string) {
    co_return Err(ApiHostError::unavailable());
}

// No snapshot at all, which is distinct from a snapshot holding an empty SpeedMap, the form for a
// host that runs but has no active tasks.
net::awaitable<std::optional<SpeedMap>> UnavailableHost::task_index_snapshot() {
    co_return std::nullopt;
}

// Hands out a receiver on the channel owned by events_. Nothing in this class sends on it, so a
// subscriber gets a valid receiver but no event. It is not a coroutine, so the subscription exists
// as soon as the call returns.
async::BroadcastReceiver<TaskEvent> UnavailableHost::subscribe_events() {
    return events_.subscribe();
}

HostResult<std::vector<protocol::PluginDto>> UnavailableHost::list_plugins() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::set_plugin_enabled(std::string, bool) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::uninstall_plugin(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::update_plugin_settings(std::string, std::map<std::string, std::string>) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<PluginAuthResponse> UnavailableHost::plugin_auth(PluginAuthRequest) {
    co_return Err(ApiHostError::unavailable());
}

// The package is taken by value and freed with the call; nothing is unpacked or stored.
HostResult<std::string> UnavailableHost::install_plugin(std::vector<std::uint8_t>) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::string> UnavailableHost::install_dev_plugin(InstallPluginDevRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::ignore_plugin_retry(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<MarketEntryDto>> UnavailableHost::market_list() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::string> UnavailableHost::market_install(std::string) {
    co_return Err(ApiHostError::unavailable());
}

// Has no error channel, so the answer is that nothing is missing, for any identity.
net::awaitable<std::vector<std::string>> UnavailableHost::plugin_missing_components(std::string) {
    co_return std::vector<std::string>{};
}

HostResult<protocol::ResolvePreviewResponse> UnavailableHost::resolve_preview(protocol::ResolvePreviewRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::string> UnavailableHost::create_group(protocol::CreateGroupRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<protocol::GroupDto>> UnavailableHost::list_groups() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::pause_group(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::resume_group(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::delete_group(std::string, bool) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<protocol::RssSourceDto>> UnavailableHost::list_rss_sources() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::string> UnavailableHost::create_rss_source(protocol::RssSourceDto) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::update_rss_source(std::string, protocol::RssSourceDto) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::delete_rss_source(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::refresh_rss_source(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<RssItemDto>> UnavailableHost::rss_items(std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::rss_item_action(std::string, RssItemActionRequest) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<RssValidateResponse> UnavailableHost::validate_rss(RssValidateRequest) {
    co_return Err(ApiHostError::unavailable());
}

// No identity, so callers have to cope with its absence; FakeHost returns the same until a test
// sets its link member.
net::awaitable<std::optional<LinkIdentity>> UnavailableHost::link_identity() {
    co_return std::nullopt;
}

// The whole pairing exchange is refused from the first step on, so no session is opened and the
// later steps have none to find.
HostResult<LinkPairAnswer> UnavailableHost::link_pair_hello(LinkPairHelloRequest, http::IpAddress) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<LinkPairAnswer> UnavailableHost::link_pair_reveal(LinkPairRevealRequest) {
    co_return Err(ApiHostError::unavailable());
}

// Answers at once without looking at the ClientGone argument, so there is no wait for it to cut
// short.
HostResult<LinkPairAnswer> UnavailableHost::link_pair_confirm(LinkPairConfirmRequest, http::ClientGone) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::link_pair_approve(std::string, bool) {
    co_return Err(ApiHostError::unavailable());
}

// The failure travels as the host error, not inside a LinkSealedAnswer, so no response is built
// and the body is not opened. The other two sealed operations do the same.
HostResult<LinkSealedAnswer> UnavailableHost::link_receive_task(LinkSealedHeaders, std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<LinkSealedAnswer> UnavailableHost::link_peer_info(LinkSealedHeaders, std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<LinkSealedAnswer> UnavailableHost::link_peer_unpair(LinkSealedHeaders, std::string) {
    co_return Err(ApiHostError::unavailable());
}

// The one method here that uses its argument. It leaves the decision to the shared trusted_proxy
// with an empty second argument, so the address is the only thing that varies between calls.
bool UnavailableHost::is_trusted_proxy(const http::IpAddress& address) const {
    return trusted_proxy(address, {});
}

// No code is generated, so there is nothing for clear_link_code to undo.
HostResult<LinkPairingCode> UnavailableHost::create_link_code() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::clear_link_code() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::set_link_discovery(bool) {
    co_return Err(ApiHostError::unavailable());
}

// Nothing is searched for on the network; the error keeps this apart from a search that found no
// peers.
HostResult<std::vector<protocol::LinkDiscoveredPeer>> UnavailableHost::list_discovered_peers() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<protocol::LinkDiscoveredPeer> UnavailableHost::probe_link_peer(std::string, std::uint16_t) {
    co_return Err(ApiHostError::unavailable());
}

// Does not contact the given host and port, and gives out no token for finish_link_pairing.
HostResult<LinkPairingBegin> UnavailableHost::begin_link_pairing(std::string, std::uint16_t, std::string) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<LinkPairingFinish> UnavailableHost::finish_link_pairing(std::string, bool) {
    co_return Err(ApiHostError::unavailable());
}

HostResult<std::vector<protocol::LinkDeviceInfo>> UnavailableHost::list_linked_devices() {
    co_return Err(ApiHostError::unavailable());
}

HostResult<void> UnavailableHost::remove_linked_device(std::string) {
    co_return Err(ApiHostError::unavailable());
}

// The optional arguments make no difference: the task is refused whether or not a directory or
// file name is given.
HostResult<std::string> UnavailableHost::send_task_to_linked_device(std::string, std::string, std::optional<std::string>, std::optional<std::string>) {
    co_return Err(ApiHostError::unavailable());
}
}  // namespace quorvale::api
