// host.hpp: the agent's management API host. Reading operations copy the event hub's mirror of the
// daemon; changing operations are daemon calls; the external download goes through capture;
// plugin packages go to the daemon's blob store first. The device-link operations are the link
// service's (host_link.cpp).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "daemon_client/engine_client.hpp"
#include "ports/captures.hpp"
#include "daemon_client/http_endpoint.hpp"
#include "event_hub/event_hub.hpp"
#include "device_link/link_ops.hpp"
#include "device_link/service/peer_routes.hpp"
#include "task_events/task_events.hpp"
#include "server/unavailable_host.hpp"

namespace quorvale::agent::api_host {

namespace net = boost::asio;
namespace json = boost::json;

using api::ApiHostError;
using api::HostResult;

// One daemon call, its failure mapped to the host's error by the error's code. The host keeps the
// whole error object: it needs the message as well as the code.
net::awaitable<Result<json::value, ApiHostError>> call_daemon(daemon_client::EngineClient& daemon,
                                                             std::string method, json::value params);
net::awaitable<Result<void, ApiHostError>> call_daemon_unit(daemon_client::EngineClient& daemon,
                                                           std::string method, json::value params);

// The failure of a rename or an address change: the daemon's refusal text first, then its code.
enum class TaskEdit { rename, change_url };
ApiHostError task_edit_error(TaskEdit edit, const protocol::RpcErrorObject& error);

// The failure of an external download handed to capture.
ApiHostError capture_error(const ports::CaptureConfirmError& error);

// Newest first by `createdAt` read as a signed 64-bit number (anything else reads as 0); for a
// stable sort.
bool task_created_order(const protocol::TaskDto& a, const protocol::TaskDto& b);

// The device link's identity as the link engine gives it; empty without a device link.
using LinkIdentitySource = std::function<std::optional<api::LinkIdentity>()>;

struct AgentApiHostParts {
    std::optional<std::string> ui_language;
    std::shared_ptr<daemon_client::EngineClient> daemon;
    event_hub::EventHub hub;
    std::shared_ptr<ports::CaptureHost> capture;
    task_events::TaskEventHub task_events;
    LinkIdentitySource link_identity;
    // The sealed routes a linked device reaches; without them they answer as a host with no link.
    std::shared_ptr<device_link::service::PeerRoutes> link_peer;
    // What a local client does with the device link; without it those routes answer as a host
    // with no link.
    std::shared_ptr<device_link::LinkOps> link_ops;
    // The reverse proxies whose forwarded addresses a pairing hello is counted under.
    std::function<bool(const api::http::IpAddress&)> trusted_proxy;
    // The daemon's HTTP service, where plugin packages are uploaded before they are installed.
    std::optional<daemon_client::DaemonHttpEndpoint> blob_endpoint;
};

class AgentApiHost final : public api::UnavailableHost {
public:
    explicit AgentApiHost(AgentApiHostParts parts) : parts_(std::move(parts)) {}

    // Logs once which operations answer unavailable in this build.
    static std::shared_ptr<AgentApiHost> create(AgentApiHostParts parts);

    HostResult<std::vector<protocol::TaskDto>> list_tasks() override;
    HostResult<std::vector<protocol::TaskDto>> list_tasks_in(api::TaskStatusSet statuses) override;
    HostResult<std::optional<protocol::TaskDto>> get_task(std::string task_id) override;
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

    net::awaitable<std::map<std::string, std::string>> config_values() override;
    net::awaitable<std::optional<std::string>> ui_language() override;
    HostResult<void> patch_config(std::map<std::string, std::string> values) override;
    HostResult<std::vector<api::SiteAuthEntryDto>> list_site_auth() override;
    HostResult<std::optional<api::SiteAuthCredentialDto>> get_site_auth(std::string site) override;
    HostResult<api::SiteAuthEntryDto> save_site_auth(api::SiteAuthSaveRequest request) override;
    HostResult<void> delete_site_auth(std::string site) override;
    net::awaitable<std::optional<api::SpeedMap>> task_index_snapshot() override;
    async::BroadcastReceiver<api::TaskEvent> subscribe_events() override;

    HostResult<std::vector<protocol::PluginDto>> list_plugins() override;
    HostResult<void> set_plugin_enabled(std::string identity, bool enabled) override;
    HostResult<void> uninstall_plugin(std::string identity) override;
    HostResult<void> update_plugin_settings(std::string identity, std::map<std::string, std::string> settings) override;
    HostResult<api::PluginAuthResponse> plugin_auth(api::PluginAuthRequest request) override;
    HostResult<std::string> install_plugin(std::vector<std::uint8_t> package) override;
    HostResult<std::string> install_dev_plugin(api::InstallPluginDevRequest request) override;
    HostResult<void> ignore_plugin_retry(std::string task_id) override;
    HostResult<std::vector<api::MarketEntryDto>> market_list() override;
    HostResult<std::string> market_install(std::string plugin_id) override;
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
    HostResult<std::vector<api::RssItemDto>> rss_items(std::string source_id) override;
    HostResult<void> rss_item_action(std::string source_id, api::RssItemActionRequest request) override;
    HostResult<api::RssValidateResponse> validate_rss(api::RssValidateRequest request) override;
    net::awaitable<std::optional<api::LinkIdentity>> link_identity() override;
    HostResult<api::LinkPairAnswer> link_pair_hello(api::LinkPairHelloRequest request, api::http::IpAddress peer) override;
    HostResult<api::LinkPairAnswer> link_pair_reveal(api::LinkPairRevealRequest request) override;
    HostResult<api::LinkPairAnswer> link_pair_confirm(api::LinkPairConfirmRequest request, api::http::ClientGone gone) override;
    bool is_trusted_proxy(const api::http::IpAddress& address) const override;
    HostResult<api::LinkSealedAnswer> link_receive_task(api::LinkSealedHeaders headers, std::string body) override;
    HostResult<api::LinkSealedAnswer> link_peer_info(api::LinkSealedHeaders headers, std::string body) override;
    HostResult<api::LinkSealedAnswer> link_peer_unpair(api::LinkSealedHeaders headers, std::string body) override;
    HostResult<void> link_pair_approve(std::string session_id, bool accept) override;
    HostResult<api::LinkPairingCode> create_link_code() override;
    HostResult<void> clear_link_code() override;
    HostResult<void> set_link_discovery(bool enabled) override;
    HostResult<std::vector<protocol::LinkDiscoveredPeer>> list_discovered_peers() override;
    HostResult<protocol::LinkDiscoveredPeer> probe_link_peer(std::string host, std::uint16_t port) override;
    HostResult<api::LinkPairingBegin> begin_link_pairing(std::string host, std::uint16_t port, std::string code) override;
    HostResult<api::LinkPairingFinish> finish_link_pairing(std::string token, bool accept) override;
    HostResult<std::vector<protocol::LinkDeviceInfo>> list_linked_devices() override;
    HostResult<void> remove_linked_device(std::string fingerprint) override;
    HostResult<std::string> send_task_to_linked_device(std::string fingerprint, std::string url,
                                                       std::optional<std::string> save_dir,
                                                       std::optional<std::string> file_name) override;

private:
    // The existence check before a changing task call.
    HostResult<void> require_task(std::string task_id);
    HostResult<void> edit_task(TaskEdit edit, std::string method, json::value params);
    // The existence check of a group: the mirror alone decides.
    Result<void, ApiHostError> require_group(const std::string& group_id) const;
    // The three installs: one call, then what the plugin still lacks is kept for the route to take.
    HostResult<std::string> install_call(std::string method, json::value params);

    AgentApiHostParts parts_;
    // Plugin identity -> the components its last install reported missing, until taken once.
    std::mutex missing_mutex_;
    std::map<std::string, std::vector<std::string>, std::less<>> missing_components_;
};

}  // namespace quorvale::agent::api_host
