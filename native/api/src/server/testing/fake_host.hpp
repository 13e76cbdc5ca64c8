// fake_host.hpp: a host for tests of the routes: it answers /ping's two operations from its
// members and records every external download; the resource routes' operations answer from its
// members, record what they received and fail where a test asks; the rest answer as a host with
// nothing behind it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "protocol/json_writer.hpp"
#include "server/unavailable_host.hpp"

namespace quorvale::api::test_hosts {

// FakeHost: answers /ping's two operations from its members and records every external download;
// the resource routes' operations are recorded as calls (the operation's name and, as compact
// JSON, what it received) and answer from the members below or with the error `failures` names.
class FakeHost final : public UnavailableHost {
public:
    // Handed out as it stands by ui_language; left unset, it gives the same none as the base
    // class.
    std::optional<std::string> language;
    // Answers link_identity, which has no error channel, so `failures` has no effect on it.
    std::optional<LinkIdentity> link;
    // What the next external download answers; none is success.
    std::optional<ApiHostError> submit_error;

    // Copies the list under the lock, so a test can look through it while requests are still being
    // recorded.
    std::vector<protocol::DownloadRequest> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }

    net::awaitable<std::optional<std::string>> ui_language() override { co_return language; }
    net::awaitable<std::optional<LinkIdentity>> link_identity() override { co_return link; }
    // Keeps its own list and its own error: a download shows up in submitted(), not in calls(),
    // and an entry in `failures` does not touch it.
    HostResult<void> submit_external_download(protocol::DownloadRequest request) override {
        {
            // The inner block releases the lock before the answer is produced, so the mutex guards
            // just the list.
            std::lock_guard lock(mutex_);
            submitted_.push_back(std::move(request));
        }
        // Checked after the request is stored, so a refused download is still in submitted(). The
        // error is copied out and stays set, so later downloads fail too until the test resets it.
        if (submit_error) co_return Err(*submit_error);
        co_return Result<void, ApiHostError>{};
    }

    // ---- Resource routes ----

    struct Call {
        // The method's own name, which is also the key to use in `failures`.
        std::string op;
        // Empty for operations that take no arguments, such as pause_all, and the raw package
        // bytes for install_plugin; the others store JSON text.
        std::string args;
        // Lets a test compare calls() with an expected list in one step, order included.
        bool operator==(const Call&) const = default;
    };

    // An operation named here answers its error instead of its result.
    std::map<std::string, ApiHostError> failures;
    // list_tasks returns the whole list and get_task searches it. The recorded operations never
    // change it: after delete_task or create_task it is the same as before, so a test that wants
    // to see an effect edits it itself.
    std::vector<protocol::TaskDto> tasks;
    std::vector<protocol::QueueDto> queues;
    std::vector<protocol::GroupDto> groups;
    // The id create_task answers whatever the request holds; two creations get the same id unless
    // the test changes it between them.
    std::string created_task_id = "task-new";
    std::vector<SiteAuthEntryDto> site_logins;
    // Answers get_site_auth for whichever site is asked. Unset means success with no login, which
    // is different from an error named in `failures`.
    std::optional<SiteAuthCredentialDto> site_login;
    // Answers save_site_auth regardless of what was saved, and is not added to site_logins; what
    // the route sent is found in calls().
    SiteAuthEntryDto saved_login{.site = "saved.example", .user = "saved-user"};
    protocol::ResolvePreviewResponse preview;
    std::string created_group_id = "group-new";
    std::vector<protocol::RssSourceDto> rss_sources;
    std::string created_source_id = "source-new";
    // Answers rss_items for any source id; the id asked for is visible only in the recorded call.
    std::vector<RssItemDto> rss_item_list;
    RssValidateResponse validation;
    std::vector<protocol::PluginDto> plugins;
    PluginAuthResponse auth_answer;
    // Shared by install_plugin, install_dev_plugin and market_install, so the answer alone does
    // not tell which of them ran; the recorded op does.
    std::string installed_identity = "plugin.installed";
    // Taken out by plugin_missing_components, as the agent's host does.
    std::map<std::string, std::vector<std::string>> missing_components;
    std::vector<MarketEntryDto> market;

    // Calls come in the order they were recorded, failed ones included. The copy is taken under
    // the lock and does not change with later requests.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The sealed peer routes: the headers as received and the body's length are recorded; the
    // answer is the body itself as the sealed reply.
    HostResult<LinkSealedAnswer> link_receive_task(LinkSealedHeaders headers, std::string body) override {
        return sealed("link_receive_task", headers, std::move(body));
    }
    HostResult<LinkSealedAnswer> link_peer_info(LinkSealedHeaders headers, std::string body) override {
        return sealed("link_peer_info", headers, std::move(body));
    }
    HostResult<LinkSealedAnswer> link_peer_unpair(LinkSealedHeaders headers, std::string body) override {
        return sealed("link_peer_unpair", headers, std::move(body));
    }

    HostResult<std::vector<protocol::TaskDto>> list_tasks() override { return answer("list_tasks", {}, tasks); }
    HostResult<std::optional<protocol::TaskDto>> get_task(std::string task_id) override {
        // Stays empty when no id matches, and that is answered as a success without a task. To get
        // an error instead, name get_task in `failures`.
        std::optional<protocol::TaskDto> found;
        for (const auto& task : tasks) {
            // The loop does not stop at a match, so with duplicate ids the last one in `tasks` is
            // answered.
            if (task.task_id == task_id) found = task;
        }
        return answer("get_task", object_args({{"taskId", task_id}}), std::move(found));
    }
    HostResult<std::string> create_task(protocol::CreateTaskRequest request) override {
        std::string args;
        // The request's own writer produces the args, so a test compares them with the request's
        // JSON form and sees the fields as the route parsed them.
        request.write_json(args);
        return answer("create_task", std::move(args), created_task_id);
    }
    HostResult<void> delete_task(std::string task_id, bool delete_files) override {
        // Both arguments are recorded, so a test can tell whether the route passed the flag on:
        // task "t1" with files gives taskId "t1" and deleteFiles true.
        return confirm("delete_task", object_args({{"taskId", task_id}, {"deleteFiles", delete_files}}));
    }
    HostResult<void> pause_task(std::string task_id) override {
        return confirm("pause_task", object_args({{"taskId", task_id}}));
    }
    HostResult<void> resume_task(std::string task_id) override {
        return confirm("resume_task", object_args({{"taskId", task_id}}));
    }
    HostResult<void> rename_task(std::string task_id, std::string file_name) override {
        return confirm("rename_task", object_args({{"taskId", task_id}, {"fileName", file_name}}));
    }
    HostResult<void> change_task_url(std::string task_id, std::string url) override {
        return confirm("change_task_url", object_args({{"taskId", task_id}, {"url", url}}));
    }
    HostResult<void> pause_all() override { return confirm("pause_all", {}); }
    HostResult<void> resume_all() override { return confirm("resume_all", {}); }
    HostResult<std::vector<protocol::QueueDto>> list_queues() override { return answer("list_queues", {}, queues); }

    HostResult<std::vector<SiteAuthEntryDto>> list_site_auth() override {
        return answer("list_site_auth", {}, site_logins);
    }
    HostResult<std::optional<SiteAuthCredentialDto>> get_site_auth(std::string site) override {
        return answer("get_site_auth", object_args({{"site", site}}), site_login);
    }
    HostResult<SiteAuthEntryDto> save_site_auth(SiteAuthSaveRequest request) override {
        std::string args;
        request.write_json(args);
        return answer("save_site_auth", std::move(args), saved_login);
    }
    HostResult<void> delete_site_auth(std::string site) override {
        return confirm("delete_site_auth", object_args({{"site", site}}));
    }

    HostResult<protocol::ResolvePreviewResponse> resolve_preview(protocol::ResolvePreviewRequest request) override {
        std::string args;
        request.write_json(args);
        return answer("resolve_preview", std::move(args), preview);
    }
    HostResult<std::string> create_group(protocol::CreateGroupRequest request) override {
        std::string args;
        request.write_json(args);
        return answer("create_group", std::move(args), created_group_id);
    }
    HostResult<std::vector<protocol::GroupDto>> list_groups() override { return answer("list_groups", {}, groups); }
    HostResult<void> pause_group(std::string group_id) override {
        return confirm("pause_group", object_args({{"groupId", group_id}}));
    }
    HostResult<void> resume_group(std::string group_id) override {
        return confirm("resume_group", object_args({{"groupId", group_id}}));
    }
    HostResult<void> delete_group(std::string group_id, bool delete_files) override {
        return confirm("delete_group", object_args({{"groupId", group_id}, {"deleteFiles", delete_files}}));
    }

    HostResult<std::vector<protocol::RssSourceDto>> list_rss_sources() override {
        return answer("list_rss_sources", {}, rss_sources);
    }
    HostResult<std::string> create_rss_source(protocol::RssSourceDto source) override {
        // The args are the source's value itself, with no wrapping object, unlike
        // update_rss_source, which nests it beside the id.
        return answer("create_rss_source", compact(source.to_value()), created_source_id);
    }
    HostResult<void> update_rss_source(std::string source_id, protocol::RssSourceDto source) override {
        // The path's id and the body's source are kept under separate keys, so a test can see both
        // even when the source carries a different sourceId of its own.
        return confirm("update_rss_source", object_args({{"sourceId", source_id}, {"source", source.to_value()}}));
    }
    HostResult<void> delete_rss_source(std::string source_id) override {
        return confirm("delete_rss_source", object_args({{"sourceId", source_id}}));
    }
    HostResult<void> refresh_rss_source(std::string source_id) override {
        return confirm("refresh_rss_source", object_args({{"sourceId", source_id}}));
    }
    HostResult<std::vector<RssItemDto>> rss_items(std::string source_id) override {
        return answer("rss_items", object_args({{"sourceId", source_id}}), rss_item_list);
    }
    HostResult<void> rss_item_action(std::string source_id, RssItemActionRequest request) override {
        // Flattens the request: guid and action stand next to sourceId instead of in a nested
        // object.
        return confirm("rss_item_action",
                       object_args({{"sourceId", source_id}, {"guid", request.guid}, {"action", request.action}}));
    }
    HostResult<RssValidateResponse> validate_rss(RssValidateRequest request) override {
        std::string args;
        request.write_json(args);
        return answer("validate_rss", std::move(args), validation);
    }

    HostResult<std::vector<protocol::PluginDto>> list_plugins() override { return answer("list_plugins", {}, plugins); }
    HostResult<void> set_plugin_enabled(std::string identity, bool enabled) override {
        return confirm("set_plugin_enabled", object_args({{"identity", identity}, {"enabled", enabled}}));
    }
    HostResult<void> uninstall_plugin(std::string identity) override {
        return confirm("uninstall_plugin", object_args({{"identity", identity}}));
    }
    HostResult<void> update_plugin_settings(std::string identity, std::map<std::string, std::string> settings) override {
        boost::json::object entries;
        // std::map iterates in key order, so the entries are recorded sorted by key however the
        // client ordered them: a body with "b" before "a" is recorded as "a", then "b".
        for (const auto& [key, value] : settings) entries[key] = value;
        return confirm("update_plugin_settings", object_args({{"identity", identity}, {"entries", entries}}));
    }
    HostResult<PluginAuthResponse> plugin_auth(PluginAuthRequest request) override {
        std::string args;
        request.write_json(args);
        return answer("plugin_auth", std::move(args), auth_answer);
    }
    HostResult<std::string> install_plugin(std::vector<std::uint8_t> package) override {
        // Built from the iterator range, so zero bytes inside the package are kept and the string
        // is as long as the package.
        return answer("install_plugin", std::string(package.begin(), package.end()), installed_identity);
    }
    HostResult<std::string> install_dev_plugin(InstallPluginDevRequest request) override {
        // Written out by hand with the one key dirPath, not through the request's writer.
        return answer("install_dev_plugin", object_args({{"dirPath", request.dir_path}}), installed_identity);
    }
    HostResult<void> ignore_plugin_retry(std::string task_id) override {
        return confirm("ignore_plugin_retry", object_args({{"taskId", task_id}}));
    }
    HostResult<std::vector<MarketEntryDto>> market_list() override { return answer("market_list", {}, market); }
    HostResult<std::string> market_install(std::string plugin_id) override {
        return answer("market_install", object_args({{"pluginId", plugin_id}}), installed_identity);
    }
    // Cannot report an error, so `failures` is not consulted. The list is handed over once: a
    // second call for the same identity answers empty, as does an identity that was never listed.
    net::awaitable<std::vector<std::string>> plugin_missing_components(std::string identity) override {
        std::vector<std::string> taken;
        {
            // One lock covers both the recording and the taking, so two concurrent calls cannot
            // receive the same list. called() cannot be used inside it, since it locks the same
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            calls_.push_back({"plugin_missing_components", object_args({{"identity", identity}})});
            if (auto entry = missing_components.find(identity); entry != missing_components.end()) {
                // Moved out before the erase, which destroys the entry.
                taken = std::move(entry->second);
                missing_components.erase(entry);
            }
        }
        co_return taken;
    }

private:
    // The one place where recorded JSON is rendered, so the args built from objects and from RSS
    // source values share one format.
    static std::string compact(const boost::json::value& value) {
        std::string out;
        protocol::json_writer::value(out, value);
        return out;
    }
    // boost::json::object keeps insertion order, so the keys stand in the order the caller lists
    // them.
    static std::string object_args(boost::json::object args) { return compact(args); }

    // Records the call; the error a test named for the operation, if any.
    std::optional<ApiHostError> called(std::string op, std::string args) {
        std::lock_guard lock(mutex_);
        // op is copied, not moved, because the lookup below still needs it. Recording comes first
        // so that failing calls are listed as well.
        calls_.push_back({op, std::move(args)});
        // Returns a copy and leaves the entry in place, so the operation keeps failing on each
        // call until the test removes it.
        if (auto failure = failures.find(op); failure != failures.end()) return failure->second;
        return std::nullopt;
    }

    // Takes its arguments by value, so the coroutine owns them and an override can return it
    // directly without awaiting. The result is copied from the member when the override calls
    // this, and dropped if a failure is named.
    template <typename T>
    HostResult<T> answer(std::string op, std::string args, T result) {
        if (auto failure = called(std::move(op), std::move(args))) co_return Err(std::move(*failure));
        co_return result;
    }

    // Common path of the three sealed routes: records the call, then echoes the body or answers
    // the named error. Nothing is decrypted or verified here.
    HostResult<LinkSealedAnswer> sealed(std::string op, const LinkSealedHeaders& headers, std::string body) {
        boost::json::object args;
        const auto put = [&args](std::string_view name, const std::optional<std::string>& value) {
            // An absent header leaves its key out, while one that arrived empty is recorded as "",
            // so a test can tell the two apart.
            if (value) args.emplace(name, *value);
        };
        put("device", headers.device);
        put("ts", headers.ts);
        put("nonce", headers.nonce);
        put("tag", headers.tag);
        put("enc", headers.enc);
        // Read before the body is moved into the response below. Only the length is recorded: a
        // body of "abc" gives bodyBytes 3.
        args.emplace("bodyBytes", body.size());
        if (auto failure = called(std::move(op), object_args(std::move(args)))) co_return Err(std::move(*failure));
        http::HttpResponse response;
        response.status = 200;
        response.body = std::move(body);
        co_return LinkSealedAnswer{.response = std::move(response)};
    }

    // The counterpart of answer for operations without a result; it is separate because answer
    // takes its result as a parameter, which void cannot be.
    HostResult<void> confirm(std::string op, std::string args) {
        if (auto failure = called(std::move(op), std::move(args))) co_return Err(std::move(*failure));
        co_return Result<void, ApiHostError>{};
    }

    // Guards submitted_ and calls_; mutable so that the const readers can lock it. The public
    // answer members are plain fields that a test writes without it, so set them before requests
    // can reach the host.
    mutable std::mutex mutex_;
    std::vector<protocol::DownloadRequest> submitted_;
    std::vector<Call> calls_;
};

}  // namespace quorvale::api::test_hosts
