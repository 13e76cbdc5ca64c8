// unavailable_host.hpp: a host that has nothing behind it yet: every fallible operation answers
// Unavailable, the language and the link identity answer none, the other infallible ones answer
// empty, and the task-event broadcast never carries an event. The agent serves it until its own
// host is built; tests derive from it and override what they exercise.
#pragma once

#include "async/broadcast.hpp"
#include "server/host.hpp"

namespace quorvale::api {

// Implements the host interface with fixed answers, so the API can be served or tested without an
// engine. Routes call it through LocalApiHost; the method bodies in unavailable_host.cpp return an
// error, none or an empty value, and keep nothing between calls. The only state is the event
// channel, which subscribers join. FakeHost overrides part of the operations, and those it leaves
// alone, among them the configuration, pairing and discovery ones, keep the answers given here. An
// operation added to the interface needs an answer here too if it is pure virtual there, or this
// class can no longer be instantiated.
class UnavailableHost : public LocalApiHost {
public:
    // HostResult carries either the value or an ApiHostError, so a derived host can replace a
    // single operation and still fail the rest in the same way.
    HostResult<std::vector<protocol::TaskDto>> list_tasks() override;
    HostResult<std::optional<protocol::TaskDto>> get_task(std::string task_id) override;
    // Requests and strings are passed by value, so an override written as a coroutine owns them in
    // its frame even after the caller's copies are gone.
    HostResult<std::string> create_task(protocol::CreateTaskRequest request) override;
    HostResult<void> delete_task(std::string task_id, bool delete_files) override;
    HostResult<void> pause_task(std::string task_id) override;
    HostResult<void> resume_task(std::string task_id) override;
    HostResult<void> rename_task(std::string task_id, std::string file_name) override;
    HostResult<void> change_task_url(std::string task_id, std::string url) override;
    HostResult<void> pause_all() override;
    HostResult<void> resume_all() override;
    HostResult<std::vector<protocol::QueueDto>> list_queues() override;
    HostResult<void> submit_external_download(protocol::DownloadRequest request) override;
    // A bare awaitable with no error type: callers get a map in any case, and here it is empty.
    net::awaitable<std::map<std::string, std::string>> config_values() override;
    net::awaitable<std::optional<std::string>> ui_language() override;
    HostResult<void> patch_config(std::map<std::string, std::string> values) override;
    HostResult<std::vector<SiteAuthEntryDto>> list_site_auth() override;
    HostResult<std::optional<SiteAuthCredentialDto>> get_site_auth(std::string site) override;
    HostResult<SiteAuthEntryDto> save_site_auth(SiteAuthSaveRequest request) override;
    HostResult<void> delete_site_auth(std::string site) override;
    // The optional separates having no index, the answer here, from an index with no tasks in it.
    net::awaitable<std::optional<SpeedMap>> task_index_snapshot() override;
    // Synchronous, unlike most of its neighbours. FakeHost does not override it, so route tests
    // built on that host see a subscription that stays silent.
    async::BroadcastReceiver<TaskEvent> subscribe_events() override;
    HostResult<std::vector<protocol::PluginDto>> list_plugins() override;
    HostResult<void> set_plugin_enabled(std::string identity, bool enabled) override;
    HostResult<void> uninstall_plugin(std::string identity) override;
    HostResult<void> update_plugin_settings(std::string identity, std::map<std::string, std::string> settings) override;
    HostResult<PluginAuthResponse> plugin_auth(PluginAuthRequest request) override;
    HostResult<std::string> install_plugin(std::vector<std::uint8_t> package) override;
    HostResult<std::string> install_dev_plugin(InstallPluginDevRequest request) override;
    HostResult<void> ignore_plugin_retry(std::string task_id) override;
    HostResult<std::vector<MarketEntryDto>> market_list() override;
    HostResult<std::string> market_install(std::string plugin_id) override;
    // In FakeHost asking also takes the list away, so a caller should keep the answer instead of
    // asking twice.
    net::awaitable<std::vector<std::string>> plugin_missing_components(std::string identity) override;
    HostResult<protocol::ResolvePreviewResponse> resolve_preview(protocol::ResolvePreviewRequest request) override;
    HostResult<std::string> create_group(protocol::CreateGroupRequest request) override;
    HostResult<std::vector<protocol::GroupDto>> list_groups() override;
    HostResult<void> pause_group(std::string group_id) override;
    HostResult<void> resume_group(std::string group_id) override;
    HostResult<void> delete_group(std::string group_id, bool delete_files) override;
    HostResult<std::vector<protocol::RssSourceDto>> list_rss_sources() override;
    HostResult<std::string> create_rss_source(protocol::RssSourceDto source) override;
    HostResult<void> update_rss_source(std::string source_id, protocol::RssSourceDto source) override;
    HostResult<void> delete_rss_source(std::string source_id) override;
    HostResult<void> refresh_rss_source(std::string source_id) override;
    HostResult<std::vector<RssItemDto>> rss_items(std::string source_id) override;
    HostResult<void> rss_item_action(std::string source_id, RssItemActionRequest request) override;
    HostResult<RssValidateResponse> validate_rss(RssValidateRequest request) override;
    // The optional is the only way to say that there is no identity; this class always answers so.
    net::awaitable<std::optional<LinkIdentity>> link_identity() override;
    HostResult<LinkPairAnswer> link_pair_hello(LinkPairHelloRequest request, http::IpAddress peer) override;
    HostResult<LinkPairAnswer> link_pair_reveal(LinkPairRevealRequest request) override;
    HostResult<LinkPairAnswer> link_pair_confirm(LinkPairConfirmRequest request, http::ClientGone gone) override;
    HostResult<void> link_pair_approve(std::string session_id, bool accept) override;
    // The three sealed operations receive the headers and the body as they came; FakeHost
    // overrides them to echo the body.
    HostResult<LinkSealedAnswer> link_receive_task(LinkSealedHeaders headers, std::string body) override;
    HostResult<LinkSealedAnswer> link_peer_info(LinkSealedHeaders headers, std::string body) override;
    HostResult<LinkSealedAnswer> link_peer_unpair(LinkSealedHeaders headers, std::string body) override;
    // Synchronous and const, so the address can come by reference: it is used only during the
    // call.
    bool is_trusted_proxy(const http::IpAddress& address) const override;
    HostResult<LinkPairingCode> create_link_code() override;
    HostResult<void> clear_link_code() override;
    HostResult<void> set_link_discovery(bool enabled) override;
    HostResult<std::vector<protocol::LinkDiscoveredPeer>> list_discovered_peers() override;
    HostResult<protocol::LinkDiscoveredPeer> probe_link_peer(std::string host, std::uint16_t port) override;
    HostResult<LinkPairingBegin> begin_link_pairing(std::string host, std::uint16_t port, std::string code) override;
    // Takes the token as a plain string, so a call can arrive without a pairing having begun; here
    // it fails either way.
    HostResult<LinkPairingFinish> finish_link_pairing(std::string token, bool accept) override;
    HostResult<std::vector<protocol::LinkDeviceInfo>> list_linked_devices() override;
    HostResult<void> remove_linked_device(std::string fingerprint) override;
    HostResult<std::string> send_task_to_linked_device(std::string fingerprint, std::string url, std::optional<std::string> save_dir, std::optional<std::string> file_name) override;
private:
    // Only the first half of the created pair is kept, and subscribe_events makes the receivers on
    // demand. As a member it lives as long as the host, so all subscribers share one channel. It
    // is private, so a derived class cannot publish through it and has to override
    // subscribe_events with a channel of its own to deliver events. The capacity of 1 is enough
    // because nothing is sent.
    async::BroadcastSender<TaskEvent> events_ = async::broadcast<TaskEvent>(1).first;
};

}  // namespace quorvale::api
