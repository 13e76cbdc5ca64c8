// host.hpp: LocalApiHost, the one interface through which every route of the listener reaches the
// agent, and ApiHostError, the failure of its fallible operations. The agent supplies the only
// implementation; tests use a fake. Operations may run concurrently and may be abandoned by
// destroying their awaitable: arguments are copied or moved into the operation's own frame.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/broadcast.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "http/types.hpp"
#include "protocol/create_task.hpp"
#include "protocol/download_request.hpp"
#include "protocol/group.hpp"
#include "protocol/group_create.hpp"
#include "protocol/link_records.hpp"
#include "protocol/plugin.hpp"
#include "protocol/queue.hpp"
#include "protocol/rpc_error.hpp"
#include "protocol/rss.hpp"
#include "protocol/task.hpp"
#include "server/host_records.hpp"
#include "server/request_records.hpp"
#include "server/task_event.hpp"

namespace quorvale::api {

namespace net = boost::asio;

// Why a linked peer was refused; the peer reads it to tell a clock difference from the rest.
enum class LinkRejectReason : std::uint8_t { NotPaired = 0, ClockSkew = 1, Unauthorized = 2 };

std::string_view link_reject_text(LinkRejectReason reason) noexcept;

class ApiHostError final : public ErrorBase {
public:
    enum class Kind : std::uint8_t { NotFound, BadRequest, Unavailable, Conflict, Unauthorized, LinkUnauthorized, Internal };

    static ApiHostError not_found() { return ApiHostError(Kind::NotFound); }
    static ApiHostError bad_request(std::string message) { return ApiHostError(Kind::BadRequest, std::move(message)); }
    static ApiHostError unavailable() { return ApiHostError(Kind::Unavailable); }
    static ApiHostError conflict(std::string message) { return ApiHostError(Kind::Conflict, std::move(message)); }
    static ApiHostError unauthorized() { return ApiHostError(Kind::Unauthorized); }
    static ApiHostError link_unauthorized(LinkRejectReason reason) {
        ApiHostError error(Kind::LinkUnauthorized);
        error.reason_ = reason;
        return error;
    }
    static ApiHostError internal(std::string message) { return ApiHostError(Kind::Internal, std::move(message)); }

    // A failed daemon call, by the code in its structured data; without data it is Internal.
    static ApiHostError from_daemon(const protocol::RpcErrorObject& error);
    // A failure of the daemon client that carries only a text.
    static ApiHostError from_client_text(std::string text) { return internal(std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    LinkRejectReason reason() const noexcept { return reason_; }
    // "not found", "app shutting down", "unauthorized", or the carried text.
    std::string display() const override;

    friend bool operator==(const ApiHostError& a, const ApiHostError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.reason_ == b.reason_;
    }

private:
    explicit ApiHostError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    LinkRejectReason reason_ = LinkRejectReason::Unauthorized;
};

template <typename T>
using HostResult = net::awaitable<Result<T, ApiHostError>>;

// A set of task status numbers from 0 to 63; other numbers are never in it.
struct TaskStatusSet {
    std::uint64_t bits = 0;

    static constexpr TaskStatusSet of(std::initializer_list<std::int32_t> statuses) {
        TaskStatusSet set;
        for (std::int32_t status : statuses) {
            if (status >= 0 && status < 64) set.bits |= std::uint64_t{1} << status;
        }
        return set;
    }
    constexpr bool contains(std::int32_t status) const noexcept {
        return status >= 0 && status < 64 && (bits >> status & 1u) != 0;
    }
};

// The trusted-proxy rule over a fixed list: loopback (127.0.0.0/8, ::1) always, else an equal
// address of the same family in the list; a v4 address never equals a v6 entry.
bool trusted_proxy(const http::IpAddress& address, std::span<const http::IpAddress> trusted) noexcept;

class LocalApiHost {
public:
    virtual ~LocalApiHost() = default;

    // Tasks, queues and external downloads.
    virtual HostResult<std::vector<protocol::TaskDto>> list_tasks() = 0;
    virtual HostResult<std::optional<protocol::TaskDto>> get_task(std::string task_id) = 0;
    virtual HostResult<std::string> create_task(protocol::CreateTaskRequest request) = 0;
    virtual HostResult<void> delete_task(std::string task_id, bool delete_files) = 0;
    virtual HostResult<void> pause_task(std::string task_id) = 0;
    virtual HostResult<void> resume_task(std::string task_id) = 0;
    virtual HostResult<void> rename_task(std::string task_id, std::string file_name) = 0;
    virtual HostResult<void> change_task_url(std::string task_id, std::string url) = 0;
    virtual HostResult<void> pause_all() = 0;
    virtual HostResult<void> resume_all() = 0;
    virtual HostResult<std::vector<protocol::QueueDto>> list_queues() = 0;
    virtual HostResult<void> submit_external_download(protocol::DownloadRequest request) = 0;

    // Configuration, language, site logins and task events.
    virtual net::awaitable<std::map<std::string, std::string>> config_values() = 0;
    virtual net::awaitable<std::optional<std::string>> ui_language() = 0;
    virtual HostResult<void> patch_config(std::map<std::string, std::string> values) = 0;
    virtual HostResult<std::vector<SiteAuthEntryDto>> list_site_auth() = 0;
    virtual HostResult<std::optional<SiteAuthCredentialDto>> get_site_auth(std::string site) = 0;
    virtual HostResult<SiteAuthEntryDto> save_site_auth(SiteAuthSaveRequest request) = 0;
    virtual HostResult<void> delete_site_auth(std::string site) = 0;
    virtual net::awaitable<std::optional<SpeedMap>> task_index_snapshot() = 0;
    virtual async::BroadcastReceiver<TaskEvent> subscribe_events() = 0;

    // Plugins and market.
    virtual HostResult<std::vector<protocol::PluginDto>> list_plugins() = 0;
    virtual HostResult<void> set_plugin_enabled(std::string identity, bool enabled) = 0;
    virtual HostResult<void> uninstall_plugin(std::string identity) = 0;
    virtual HostResult<void> update_plugin_settings(std::string identity, std::map<std::string, std::string> settings) = 0;
    virtual HostResult<PluginAuthResponse> plugin_auth(PluginAuthRequest request) = 0;
    virtual HostResult<std::string> install_plugin(std::vector<std::uint8_t> package) = 0;
    virtual HostResult<std::string> install_dev_plugin(InstallPluginDevRequest request) = 0;
    virtual HostResult<void> ignore_plugin_retry(std::string task_id) = 0;
    virtual HostResult<std::vector<MarketEntryDto>> market_list() = 0;
    virtual HostResult<std::string> market_install(std::string plugin_id) = 0;
    virtual net::awaitable<std::vector<std::string>> plugin_missing_components(std::string identity) = 0;

    // Groups and preview.
    virtual HostResult<protocol::ResolvePreviewResponse> resolve_preview(protocol::ResolvePreviewRequest request) = 0;
    virtual HostResult<std::string> create_group(protocol::CreateGroupRequest request) = 0;
    virtual HostResult<std::vector<protocol::GroupDto>> list_groups() = 0;
    virtual HostResult<void> pause_group(std::string group_id) = 0;
    virtual HostResult<void> resume_group(std::string group_id) = 0;
    virtual HostResult<void> delete_group(std::string group_id, bool delete_files) = 0;

    // RSS and the link identity.
    virtual HostResult<std::vector<protocol::RssSourceDto>> list_rss_sources() = 0;
    virtual HostResult<std::string> create_rss_source(protocol::RssSourceDto source) = 0;
    virtual HostResult<void> update_rss_source(std::string source_id, protocol::RssSourceDto source) = 0;
    virtual HostResult<void> delete_rss_source(std::string source_id) = 0;
    virtual HostResult<void> refresh_rss_source(std::string source_id) = 0;
    virtual HostResult<std::vector<RssItemDto>> rss_items(std::string source_id) = 0;
    virtual HostResult<void> rss_item_action(std::string source_id, RssItemActionRequest request) = 0;
    virtual HostResult<RssValidateResponse> validate_rss(RssValidateRequest request) = 0;
    virtual net::awaitable<std::optional<LinkIdentity>> link_identity() = 0;

    // The device link, carried out by the link service.
    virtual HostResult<LinkPairAnswer> link_pair_hello(LinkPairHelloRequest request, http::IpAddress peer) = 0;
    virtual HostResult<LinkPairAnswer> link_pair_reveal(LinkPairRevealRequest request) = 0;
    // `gone` tells whether the initiator hung up while its confirmation waits for the user.
    virtual HostResult<LinkPairAnswer> link_pair_confirm(LinkPairConfirmRequest request, http::ClientGone gone) = 0;
    virtual HostResult<void> link_pair_approve(std::string session_id, bool accept) = 0;
    virtual HostResult<LinkSealedAnswer> link_receive_task(LinkSealedHeaders headers, std::string body) = 0;
    virtual HostResult<LinkSealedAnswer> link_peer_info(LinkSealedHeaders headers, std::string body) = 0;
    virtual HostResult<LinkSealedAnswer> link_peer_unpair(LinkSealedHeaders headers, std::string body) = 0;
    virtual bool is_trusted_proxy(const http::IpAddress& address) const = 0;
    virtual HostResult<LinkPairingCode> create_link_code() = 0;
    virtual HostResult<void> clear_link_code() = 0;
    virtual HostResult<void> set_link_discovery(bool enabled) = 0;
    virtual HostResult<std::vector<protocol::LinkDiscoveredPeer>> list_discovered_peers() = 0;
    virtual HostResult<protocol::LinkDiscoveredPeer> probe_link_peer(std::string host, std::uint16_t port) = 0;
    virtual HostResult<LinkPairingBegin> begin_link_pairing(std::string host, std::uint16_t port, std::string code) = 0;
    virtual HostResult<LinkPairingFinish> finish_link_pairing(std::string token, bool accept) = 0;
    virtual HostResult<std::vector<protocol::LinkDeviceInfo>> list_linked_devices() = 0;
    virtual HostResult<void> remove_linked_device(std::string fingerprint) = 0;
    virtual HostResult<std::string> send_task_to_linked_device(std::string fingerprint, std::string url,
                                                               std::optional<std::string> save_dir,
                                                               std::optional<std::string> file_name) = 0;

    // Beyond the operations above: the tasks whose status is in the set, in table order, which is
    // what a listing polled every second needs, without copying the rest of the table. By default
    // list_tasks, filtered.
    virtual HostResult<std::vector<protocol::TaskDto>> list_tasks_in(TaskStatusSet statuses);
};

}  // namespace quorvale::api
