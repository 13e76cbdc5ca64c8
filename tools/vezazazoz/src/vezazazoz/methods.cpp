// methods.cpp: the "daemon.*" methods the stand-in daemon answers.
// Params are checked member by member; a refused member is named in the error's "field".
#include "vezazazoz/methods.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/json/serialize.hpp>

#include "vezazazoz/cdn.hpp"
#include "vezazazoz/components.hpp"
#include "vezazazoz/http_files.hpp"
#include "vezazazoz/plugins.hpp"
#include "vezazazoz/rss.hpp"

namespace quorvale::vezazazoz {

namespace json = boost::json;
using protocol::RpcErrorCode;

namespace {

// Serves the daemon's RPC methods by name. call_method finds the handler in one constant table,
// applies the scenario's scripted failure and the plugin support gate, then hands over the params
// object and the Engine. Handlers here read their members through small typed readers, and the
// first bad member ends the call with an error naming it. What passes goes to the Engine or to its
// components and plugins; answers that would need the network are worked out from the request's
// text, the options or the scenario. Some handlers also write a note to standard error for tests
// to read.
protocol::RpcErrorObject invalid(std::string_view field, std::string_view why) {
    // The field travels twice, in the text and on its own: invalid("url", "is required") reads
    // "invalid params: url is required" and also carries "url" separately.
    return domain_error(RpcErrorCode::invalid_argument, "invalid params: " + std::string(field) + " " + std::string(why),
                        std::string(field));
}

// Each reader gives the member's value, or the error that names it.
template <typename T>
using Read = Result<T, protocol::RpcErrorObject>;

// A null member is present but not a string, so it is refused as well, with the other message. An
// empty string passes; a handler that needs text must check for it itself.
Read<std::string> required_string(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value) return Err(invalid(name, "is required"));
    if (!value->is_string()) return Err(invalid(name, "must be a string"));
    return std::string(value->get_string());
}

// Absent, null and "" all come back as an empty string, so a handler using this reader cannot tell
// them apart.
Read<std::string> optional_string(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value || value->is_null()) return std::string();
    if (!value->is_string()) return Err(invalid(name, "must be a string"));
    return std::string(value->get_string());
}

// Only a JSON boolean is accepted: 1 or "true" is refused, not converted. Absence and null mean
// false.
Read<bool> optional_bool(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value || value->is_null()) return false;
    if (!value->is_bool()) return Err(invalid(name, "must be a boolean"));
    return value->get_bool();
}

// Boost.JSON parses an integer above the signed range as uint64, so 9223372036854775808 fails the
// is_int64 test; so does 5.0, which is a double.
Read<std::int64_t> optional_i64(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value || value->is_null()) return std::int64_t{0};
    if (!value->is_int64()) return Err(invalid(name, "must be a signed 64-bit integer"));
    return value->get_int64();
}

Read<std::uint64_t> required_u64(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value) return Err(invalid(name, "is required"));
    if (value->is_uint64()) return value->get_uint64();
    // The Boost.JSON parser stores a small integer such as 7 as int64 and turns to uint64 only
    // above the signed maximum, so both kinds have to be accepted. A negative number falls through
    // to the error.
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return Err(invalid(name, "must be an unsigned 64-bit integer"));
}

// Returns a pointer into params, not a copy: it is valid only while the caller's params object
// lives unchanged.
Read<const json::object*> required_object(const json::object& params, std::string_view name) {
    const auto* value = params.if_contains(name);
    if (!value) return Err(invalid(name, "is required"));
    if (!value->is_object()) return Err(invalid(name, "must be an object"));
    return &value->get_object();
}

// Unwraps a Read into `target`, or returns its error from the enclosing handler.
#define VZ_READ(target, expression)                               \
    auto target##_read = (expression);                            \
    if (!target##_read) return Err(std::move(target##_read).error()); \
    auto target = std::move(target##_read).value()

json::value empty() { return json::object(); }

// -------------------------------------------------------------------------------------------------
// Tasks

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII only and independent of the locale: the bytes of other UTF-8 letters stay as they are. The
// length does not change, which web_url relies on.
std::string lower_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// The folder a category route gives a download that names none: the first rule with a folder
// whose extensions hold the name's, else the other folder when no rule claims the name. This
// engine matches extensions only; a pattern rule claims nothing here.
std::string routed_save_dir(const json::object& route, std::string_view file_name, std::string_view url) {
    std::string name(file_name);
    // A name without a dot cannot pick a rule, so the URL supplies one: from a URL ending in
    // "/a/Movie.MKV?x=1" the query is cut, and "Movie.MKV" gives the extension "mkv".
    if (name.find('.') == std::string::npos) {
        std::string_view path = url.substr(0, url.find_first_of("?#"));
        name = std::string(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    }
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : lower_text(name.substr(dot + 1));
    // An empty extension matches no rule, and entries of the wrong type are skipped, not reported,
    // so a malformed rule is passed over instead of failing the task.
    const auto claims = [&](const json::object& rule) {
        const auto* extensions = rule.if_contains("extensions");
        if (extension.empty() || extensions == nullptr || !extensions->is_array()) return false;
        for (const auto& entry : extensions->get_array()) {
            if (!entry.is_string()) continue;
            std::string_view wanted = entry.get_string();
            while (!wanted.empty() && wanted.front() == '.') wanted.remove_prefix(1);
            // The wanted text has lost its leading dots by now, so the rule entries ".MKV" and
            // "mkv" both match the extension "mkv".
            if (lower_text(wanted) == extension) return true;
        }
        return false;
    };
    bool claimed = false;
    if (const auto* rules = route.if_contains("rules"); rules != nullptr && rules->is_array()) {
        for (const auto& rule : rules->get_array()) {
            if (!rule.is_object() || !claims(rule.get_object())) continue;
            // A claiming rule without a usable folder does not end the search, since a later
            // claiming rule may supply one. It does rule out otherDir, so the result can be empty
            // even when otherDir is set.
            claimed = true;
            const auto* dir = rule.get_object().if_contains("saveDir");
            if (dir != nullptr && dir->is_string() && !dir->get_string().empty()) return std::string(dir->get_string());
        }
    }
    const auto* other = route.if_contains("otherDir");
    if (!claimed && other != nullptr && other->is_string()) return std::string(other->get_string());
    // Empty means the route named no folder; task_create then passes an empty save_dir on.
    return {};
}

CallResult task_create(const json::object& params, Engine& engine) {
    // Each VZ_READ expands to several statements and declares two names in this scope, here fields
    // and fields_read. It cannot be the lone body of an if, and a target name can be used only
    // once per scope.
    VZ_READ(fields, required_object(params, "request"));
    NewTask task;
    // The member must be present even for a torrent, though it may then be an empty string. The
    // check further down refuses only when url, torrentB64 and torrentBlobId are all empty.
    VZ_READ(url, required_string(*fields, "url"));
    VZ_READ(file_name, optional_string(*fields, "fileName"));
    VZ_READ(save_dir, optional_string(*fields, "saveDir"));
    VZ_READ(queue_id, optional_string(*fields, "queueId"));
    VZ_READ(referrer, optional_string(*fields, "referrer"));
    VZ_READ(proxy_url, optional_string(*fields, "proxyUrl"));
    VZ_READ(checksum, optional_string(*fields, "checksum"));
    VZ_READ(torrent, optional_string(*fields, "torrentB64"));
    VZ_READ(ignore_tls, optional_bool(*fields, "ignoreTlsErrors"));
    VZ_READ(start_paused, optional_bool(*fields, "startPaused"));
    // From here on the members are read from params itself, beside the request object and not
    // inside it.
    VZ_READ(blob, optional_string(params, "torrentBlobId"));
    VZ_READ(name_hint, optional_string(params, "nameHint"));
    VZ_READ(size_hint, optional_i64(params, "hintFileSize"));
    VZ_READ(unattended, optional_bool(params, "unattended"));
    (void)unattended;  // nobody is asked anything here, attended or not
    const auto* route = params.if_contains("categoryRoute");
    if (route != nullptr && !route->is_object()) return Err(invalid("categoryRoute", "must be an object"));
    if (url.empty() && torrent.empty() && blob.empty()) return Err(invalid("url", "or a torrent is required"));
    // An explicit saveDir wins over the route. Routing comes before the scenario checks below so
    // that they also see a folder the route chose.
    if (route != nullptr && save_dir.empty()) save_dir = routed_save_dir(route->get_object(), file_name, url);
    if (!blob.empty() && !engine.has_blob(blob)) return Err(invalid("torrentBlobId", "no such blob"));
    if (engine.scenario().refuse_save_dir == save_dir) return Err(invalid("saveDir", "is not writable"));
    // Kept apart from the refusal above: the code here is unavailable, not invalid_argument, so
    // the caller can tell a disk that is not ready from a bad argument.
    if (engine.scenario().unavailable_save_dir == save_dir) {
        return Err(domain_error(RpcErrorCode::unavailable, "the download folder's disk is not ready", std::string("saveDir")));
    }
    // The moves start only after the last check has read these strings; moving earlier could leave
    // url or save_dir empty for the tests above.
    task.url = std::move(url);
    task.file_name = std::move(file_name);
    task.save_dir = std::move(save_dir);
    task.queue_id = std::move(queue_id);
    task.referrer = std::move(referrer);
    task.proxy_url = std::move(proxy_url);
    task.checksum = std::move(checksum);
    task.ignore_tls_errors = ignore_tls;
    task.start_paused = start_paused;
    task.name_hint = std::move(name_hint);
    task.size_hint = size_hint;
    return engine.create_task(task);
}

CallResult task_get(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    return engine.get_task(task_id);
}

// {"cursor": the last task id of the previous page, or null, "limit": the page size, or null}.
CallResult task_list(const json::object& params, Engine& engine) {
    std::optional<std::string> cursor;
    if (const auto* value = params.if_contains("cursor"); value != nullptr && !value->is_null()) {
        if (!value->is_string()) return Err(invalid("cursor", "must be a string"));
        cursor = std::string(value->get_string());
    }
    std::optional<std::size_t> limit;
    // Null counts as absent, so it is filtered out before required_u64, which would refuse it. A
    // limit of 0 is passed on as 0, distinct from no limit.
    if (const auto* value = params.if_contains("limit"); value != nullptr && !value->is_null()) {
        VZ_READ(size, required_u64(params, "limit"));
        limit = static_cast<std::size_t>(size);
    }
    return engine.list_tasks(cursor, limit);
}

CallResult task_pause(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    return engine.pause_task(task_id);
}

CallResult task_resume(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    return engine.resume_task(task_id);
}

CallResult task_delete(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    // Absence reads as false, so the engine is told to delete files only when the caller says
    // true.
    VZ_READ(delete_files, optional_bool(params, "deleteFiles"));
    return engine.delete_task(task_id, delete_files);
}

CallResult task_rename(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    VZ_READ(file_name, required_string(params, "fileName"));
    return engine.rename_task(task_id, file_name);
}

CallResult task_change_url(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    VZ_READ(url, required_string(params, "url"));
    return engine.change_task_url(task_id, url);
}

CallResult task_verify(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    return engine.verify_task(task_id);
}

CallResult task_pause_all(const json::object&, Engine& engine) { return engine.pause_all(); }
CallResult task_resume_all(const json::object&, Engine& engine) { return engine.resume_all(); }

// -------------------------------------------------------------------------------------------------
// Groups

CallResult group_create(const json::object& params, Engine& engine) {
    NewGroup group;
    VZ_READ(source_url, required_string(params, "sourceUrl"));
    VZ_READ(name, optional_string(params, "groupName"));
    VZ_READ(save_dir, optional_string(params, "saveDir"));
    VZ_READ(queue_id, optional_string(params, "queueId"));
    VZ_READ(start_paused, optional_bool(params, "startPaused"));
    const auto* items = params.if_contains("items");
    // An empty list passes, an absent one does not. The engine is called only after the whole list
    // has been read, so a bad item leaves no half-made group behind.
    if (!items || !items->is_array()) return Err(invalid("items", "must be a list"));
    for (const auto& item : items->get_array()) {
        if (!item.is_object()) return Err(invalid("items", "must hold objects"));
        NewGroupItem entry;
        // An error from an item names only the member, such as fileName, not the item's position
        // in the list.
        VZ_READ(file_name, required_string(item.get_object(), "fileName"));
        VZ_READ(rel_path, optional_string(item.get_object(), "relPath"));
        // A missing size becomes 0. The reader checks the type alone, so a negative size is passed
        // on as well.
        VZ_READ(size, optional_i64(item.get_object(), "size"));
        entry.file_name = std::move(file_name);
        entry.rel_path = std::move(rel_path);
        entry.size = size;
        group.items.push_back(std::move(entry));
    }
    group.source_url = std::move(source_url);
    group.name = std::move(name);
    group.save_dir = std::move(save_dir);
    group.queue_id = std::move(queue_id);
    group.start_paused = start_paused;
    return engine.create_group(group);
}

// A link cannot be resolved without the network: the preview holds the one file the link names.
CallResult group_resolve_preview(const json::object& params, Engine& engine) {
    VZ_READ(url, required_string(params, "url"));
    const auto scheme_end = url.find("://");
    // Splits by text alone: once the scheme is gone, "example.com/a/b.zip?x=1" is cut to
    // "example.com/a/b.zip", giving host "example.com" and name "b.zip". A port stays part of
    // host.
    std::string rest = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string host = rest.substr(0, rest.find('/'));
    std::string name = rest.find('/') == std::string::npos ? std::string() : rest.substr(rest.rfind('/') + 1);
    // A link that ends in a slash or has no path names no file, so the host stands in for it;
    // "download" covers an empty host.
    if (name.empty()) name = host.empty() ? std::string("download") : host;

    json::object preview;
    preview.emplace("name", name);
    preview.emplace("sourceUrl", url);
    json::array items;
    // The .invalid domain is reserved so that it does not resolve. The suffix has eight
    // characters, so the size test both guards substr and asks for something in front: "a.invalid"
    // matches, ".invalid" alone does not.
    if (host == "invalid" || (host.size() > 8 && host.substr(host.size() - 8) == ".invalid")) {
        // An unresolved host is still a successful call: the failure sits in the preview's error
        // member, and items stays empty.
        preview.emplace("error", "could not resolve host " + host);
    } else {
        preview.emplace("error", "");
        json::object item;
        item.emplace("id", "0");
        item.emplace("name", name);
        item.emplace("path", name);
        // The size is the configured default, not one measured from the link.
        item.emplace("size", engine.options().default_size);
        item.emplace("variants", json::array());
        items.push_back(std::move(item));
    }
    preview.emplace("items", std::move(items));
    return json::value(std::move(preview));
}

CallResult group_pause(const json::object& params, Engine& engine) {
    VZ_READ(group_id, required_string(params, "groupId"));
    return engine.pause_group(group_id);
}

CallResult group_resume(const json::object& params, Engine& engine) {
    VZ_READ(group_id, required_string(params, "groupId"));
    return engine.resume_group(group_id);
}

CallResult group_delete(const json::object& params, Engine& engine) {
    VZ_READ(group_id, required_string(params, "groupId"));
    VZ_READ(delete_files, optional_bool(params, "deleteFiles"));
    return engine.delete_group(group_id, delete_files);
}

// -------------------------------------------------------------------------------------------------
// Configuration, site logins, migrations

CallResult config_patch(const json::object& params, Engine& engine) {
    VZ_READ(revision, required_u64(params, "expectedRevision"));
    VZ_READ(values, required_object(params, "values"));
    std::map<std::string, std::string> changes;
    // Every value is checked before anything is noted or applied, so a single non-string refuses
    // the patch as a whole.
    for (const auto& member : *values) {
        if (!member.value().is_string()) return Err(invalid("values", "must map names to strings"));
        changes[std::string(member.key())] = std::string(member.value().get_string());
    }
    // Every configuration write is noted, so a test can see what was asked and in which order.
    const std::string note = "vezazazoz: config patch " + json::serialize(json::value(params)) + "\n";
    // The note goes out before the engine is asked, so it appears whatever patch_config answers. A
    // patch refused by the checks above leaves none.
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
    return engine.patch_config(revision, changes);
}

CallResult site_auth_save(const json::object& params, Engine& engine) {
    VZ_READ(site, required_string(params, "site"));
    VZ_READ(user, required_string(params, "user"));
    VZ_READ(pass, required_string(params, "pass"));
    return engine.save_site_auth(site, user, pass);
}

CallResult site_auth_list(const json::object&, Engine& engine) { return engine.list_site_auth(); }

CallResult site_auth_get(const json::object& params, Engine& engine) {
    VZ_READ(site, required_string(params, "site"));
    return engine.get_site_auth(site);
}

CallResult site_auth_delete(const json::object& params, Engine& engine) {
    VZ_READ(site, required_string(params, "site"));
    return engine.delete_site_auth(site);
}

CallResult gateway_export(const json::object&, Engine& engine) {
    // Gateway and link migrations share one export call and one acknowledge call; only the kind
    // sets them apart, here and in the three handlers below.
    return engine.migration_export(MigrationKind::gateway);
}
CallResult link_export(const json::object&, Engine& engine) { return engine.migration_export(MigrationKind::link); }

CallResult gateway_ack(const json::object& params, Engine& engine) {
    VZ_READ(revision, required_u64(params, "revision"));
    return engine.migration_ack(MigrationKind::gateway, revision);
}

CallResult link_ack(const json::object& params, Engine& engine) {
    VZ_READ(revision, required_u64(params, "revision"));
    return engine.migration_ack(MigrationKind::link, revision);
}

// -------------------------------------------------------------------------------------------------
// Diagnostics and egress

constexpr std::array<std::string_view, 5> kDirectoryRoles = {"defaultSaveDir", "queue", "rss", "category", "dataDir"};

// Looks at a directory without writing into it.
json::object probe_directory(std::string_view role, std::string_view label, const std::string& path) {
    json::object probe;
    std::error_code ec;
    // status follows symbolic links, so a link to a folder counts as a folder. The error code is
    // not read, because is_directory is false for a failed lookup as well.
    const auto state = std::filesystem::status(path, ec);
    const bool exists = std::filesystem::is_directory(state);
    probe.emplace("role", role);
    probe.emplace("label", label);
    probe.emplace("path", path);
    probe.emplace("exists", exists);
    probe.emplace("probedDir", path);
    std::string failed_step;
    json::value failure = nullptr;
    std::string error;
    json::value os_error = nullptr;
    if (!exists) {
        failed_step = "stat";
        // A plain file at the path gives "notDirectory"; a path with nothing there gives
        // "missing".
        failure = std::filesystem::exists(state) ? "notDirectory" : "missing";
    } else if (::access(path.c_str(), W_OK | X_OK) != 0) {
        // Kept at once, since the string and JSON work below may change errno. Write and search
        // permission together are what creating a file in a folder takes, so asking for both
        // answers the question without creating one.
        const int code = errno;
        failed_step = "access";
        failure = code == EROFS ? "readOnly" : code == EACCES || code == EPERM ? "permissionDenied" : "other";
        error = std::strerror(code);
        os_error = code;
    }
    probe.emplace("failedStep", failed_step);
    probe.emplace("failure", failure);
    probe.emplace("error", error);
    struct statvfs disk {};
    // f_bavail counts the blocks open to ordinary users in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. The cast widens the count before the multiplication. A failed call gives
    // null, which cannot be mistaken for the 0 of a full disk.
    if (exists && ::statvfs(path.c_str(), &disk) == 0) {
        probe.emplace("availableBytes", static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize);
    } else {
        probe.emplace("availableBytes", nullptr);
    }
    probe.emplace("osError", os_error);
    return probe;
}

CallResult diagnostics_probe(const json::object& params, Engine& engine) {
    json::array storage;
    // These two head the list whether or not extraDirs is given.
    storage.push_back(probe_directory("dataDir", "data", engine.options().data_dir.string()));
    storage.push_back(probe_directory("defaultSaveDir", "downloads", engine.options().save_dir.string()));
    if (const auto* extra = params.if_contains("extraDirs")) {
        // Unlike the optional readers, this refuses null: extraDirs is either absent or an array.
        if (!extra->is_array()) return Err(invalid("extraDirs", "must be a list"));
        for (const auto& entry : extra->get_array()) {
            if (!entry.is_object()) return Err(invalid("extraDirs", "must hold objects"));
            VZ_READ(role, required_string(entry.get_object(), "role"));
            VZ_READ(label, optional_string(entry.get_object(), "label"));
            VZ_READ(path, required_string(entry.get_object(), "path"));
            // An unlisted role fails the whole call, and the probes already made for earlier
            // entries are dropped with it.
            if (std::find(kDirectoryRoles.begin(), kDirectoryRoles.end(), role) == kDirectoryRoles.end()) {
                return Err(invalid("role", "must name a directory role"));
            }
            storage.push_back(probe_directory(role, label, path));
        }
    }
    json::object result;
    result.emplace("storage", std::move(storage));
    result.emplace("components", engine.components().probe());
    return json::value(std::move(result));
}

// Without a scripted plan the answer is a direct request to the address asked about. Each question
// is noted on standard error, so a test can see what the agent asked.
CallResult egress_plan(const json::object& params, Engine& engine) {
    VZ_READ(url, required_string(params, "url"));
    VZ_READ(verified, optional_bool(params, "verifiedPayload"));
    const std::string note =
        "vezazazoz: egress plan for " + url + " verifiedPayload=" + (verified ? "true" : "false") + "\n";
    // Written before the scripted error is looked at, so a question that gets refused shows up as
    // well.
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
    const auto& script = engine.scenario().egress;
    // A scripted error takes precedence over a scripted plugin or proxy. Without one, those two
    // can apply together in the same plan.
    if (script.error) return Err(domain_error(RpcErrorCode::unavailable, *script.error));
    json::object plan;
    plan.emplace("url", url);
    if (script.plugin) {
        const auto slash = url.rfind('/');
        // The plan already has a url, which emplace would leave as it is, so operator[] replaces
        // it. The base is joined without a separator: "p/" and a URL ending in "/a/f.zip" give
        // "p/f.zip", so the base must bring its own slash.
        plan["url"] = script.plugin->base + (slash == std::string::npos ? url : url.substr(slash + 1));
        plan.emplace("plugin", script.plugin->id);
        plan.emplace("headers", script.plugin->headers);
    }
    if (script.proxy) plan.emplace("proxy", *script.proxy);
    return json::value(std::move(plan));
}

// -------------------------------------------------------------------------------------------------
// Links, folders, connection tests

std::string_view url_scheme(std::string_view url) {
    // Without "://" the result is empty, which matches none of the schemes that web_url and
    // proxy_test accept.
    const auto end = url.find("://");
    return end == std::string_view::npos ? std::string_view() : url.substr(0, end);
}

bool web_url(std::string_view url) {
    const std::string scheme = lower_text(url_scheme(url));
    if (scheme != "http" && scheme != "https") return false;
    const auto rest = url.substr(scheme.size() + 3);
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// The last path segment of a URL, without query or fragment.
std::string last_segment(std::string_view url) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const auto scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) path.remove_prefix(scheme_end + 3);
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash);
    // A path ending in a slash gives an empty segment: "/a/" yields "", while "/a/b.zip" yields
    // "b.zip".
    return std::string(path.substr(path.rfind('/') + 1));
}

// Without the network a link is judged by its name alone: a file extension that downloads are
// made of is a resource, a page's extension (or none at all) is not, anything else is unknown.
constexpr std::array<std::string_view, 26> kResourceExtensions = {
    "zip", "rar", "7z",  "gz",  "bz2", "xz",  "tar", "iso", "dmg", "pkg", "exe", "msi", "deb",
    "rpm", "apk", "mp4", "mkv", "avi", "mov", "webm", "mp3", "flac", "wav", "pdf", "torrent", "bin"};
// Entries are in lower case and without dots, like the table above, because link_probe looks up a
// lower-cased extension by exact comparison. The size is written out and has to follow the list:
// one too large would add empty entries.
constexpr std::array<std::string_view, 8> kPageExtensions = {"html", "htm", "php", "asp", "aspx", "jsp", "cgi", "shtml"};

CallResult link_probe(const json::object& params, Engine& engine) {
    VZ_READ(url, required_string(params, "url"));
    if (!web_url(url)) return Err(invalid("url", "must be an http or https URL"));
    const std::string name = last_segment(url);
    const auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".zip", has no extension here and is therefore
    // judged notResource.
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : lower_text(name.substr(dot + 1));
    // Generic because the two tables differ in size and thus in type.
    const auto listed = [&](const auto& table) { return std::find(table.begin(), table.end(), extension) != table.end(); };
    // What remains for an extension in neither table: "photo.jpg" stays unknown and is answered
    // with an empty fileName, an empty mime and 0 bytes.
    std::string_view verdict = "unknown";
    if (!extension.empty() && listed(kResourceExtensions)) {
        verdict = "resource";
    } else if (extension.empty() || listed(kPageExtensions)) {
        verdict = "notResource";
    }
    json::object result;
    result.emplace("verdict", verdict);
    result.emplace("finalUrl", url);
    result.emplace("fileName", verdict == "resource" ? name : std::string());
    // The content type table is narrower than the list of resource extensions: "a.rar" is a
    // resource and still gets application/octet-stream.
    result.emplace("mime", verdict == "resource" ? http_files::content_type_for(name)
                           : verdict == "notResource" ? std::string_view("text/html") : std::string_view());
    result.emplace("totalBytes", verdict == "resource" ? engine.options().default_size : 0);
    return json::value(std::move(result));
}

// The folders this daemon owns: its data folder and the save folder. Nothing outside is listed.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Compares whole path components, not characters: root "/data" holds "/data/x" but not
    // "/data2". A path equal to the root counts as inside. Both sides must already be resolved,
    // because ".." is compared here like a plain name.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

CallResult fs_list(const json::object& params, Engine& engine) {
    VZ_READ(path, optional_string(params, "path"));
    namespace fs = std::filesystem;
    std::error_code error;
    // The roots are resolved in the same way as the wanted path below, so a root reached through a
    // symbolic link still compares equal.
    const std::array<fs::path, 2> roots = {fs::weakly_canonical(engine.options().save_dir, error),
                                           fs::weakly_canonical(engine.options().data_dir, error)};
    json::array entries;
    const auto add = [&](const fs::path& entry_path, bool is_dir, std::uint64_t size) {
        json::object entry;
        entry.emplace("name", entry_path.filename().string());
        entry.emplace("path", entry_path.string());
        entry.emplace("isDir", is_dir);
        entry.emplace("size", size);
        entries.push_back(std::move(entry));
    };
    // An empty path stands for the top level: the answer lists the two roots themselves, and its
    // own path is "".
    if (path.empty()) {
        for (const auto& root : roots) add(root, true, 0);
        return json::value(json::object{{"path", ""}, {"entries", std::move(entries)}});
    }
    // Resolves links and ".." but accepts a tail that does not exist. With "/data" a plain folder,
    // "/data/../etc" is judged as "/etc", and a missing folder inside a root gets as far as the
    // not_found answer.
    const fs::path wanted = fs::weakly_canonical(fs::path(path), error);
    if (error || !fs::path(path).is_absolute()) return Err(invalid("path", "must be an absolute path"));
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& root) { return inside(wanted, root); })) {
        return Err(domain_error(RpcErrorCode::unauthorized, "not a folder of this daemon: " + path, "path"));
    }
    if (!fs::is_directory(wanted, error)) return Err(domain_error(RpcErrorCode::not_found, "no folder " + path, "path"));
    std::vector<fs::directory_entry> listed;
    // The non-throwing forms put a failure into error and end the loop; the check after it then
    // refuses the call instead of returning part of a list.
    for (fs::directory_iterator it(wanted, error), end; !error && it != end; it.increment(error)) listed.push_back(*it);
    if (error) return Err(domain_error(RpcErrorCode::internal, "could not list " + path + ": " + error.message(), "path"));
    // Directory iteration has no defined order, so sorting by name is what makes the answer
    // repeatable.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : listed) {
        std::error_code ignored;
        const bool is_dir = entry.is_directory(ignored);
        add(entry.path(), is_dir, is_dir ? 0 : entry.file_size(ignored));
    }
    return json::value(json::object{{"path", wanted.string()}, {"entries", std::move(entries)}});
}

// A connection test reaches nothing from here: it reports success unless the scenario scripts a failure.
json::value test_outcome(const std::optional<std::string>& scripted) {
    // Both members come from the same optional, so they cannot disagree: no script gives true and
    // an empty text. A scripted text that is itself empty still counts as a failure.
    json::object result;
    result.emplace("ok", !scripted.has_value());
    result.emplace("error", scripted.value_or(""));
    return result;
}

CallResult webhook_test(const json::object& params, Engine& engine) {
    VZ_READ(url, required_string(params, "url"));
    // Checked although nothing is sent: a bad URL is refused before the scripted outcome is
    // considered.
    if (!web_url(url)) return Err(invalid("url", "must be an http or https URL"));
    return test_outcome(engine.scenario().webhook_test_error);
}

CallResult proxy_test(const json::object& params, Engine& engine) {
    VZ_READ(proxy_url, optional_string(params, "proxyUrl"));
    const std::string scheme = lower_text(url_scheme(proxy_url));
    // An empty proxyUrl passes, and so do an absent and a null one. Only the scheme is looked at,
    // in any letter case; "socks5h" is refused because the match is exact, while host and port are
    // not checked.
    if (!proxy_url.empty() && scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") {
        return Err(invalid("proxyUrl", "must be an http, https, socks4 or socks5 URL"));
    }
    return test_outcome(engine.scenario().proxy_test_error);
}

// Subscribed lists come from the network, which is not reached from here: nothing changes.
CallResult subscription_refresh(const json::object&, Engine&) {
    // The method table sends both the tracker and the server subscription here, so the answer
    // names neither.
    return json::value(json::object{{"updated", false}, {"count", 0}});
}

// -------------------------------------------------------------------------------------------------
// Components

CallResult component_versions(const json::object& params, Engine& engine) {
    VZ_READ(name, required_string(params, "name"));
    return engine.components().list_versions(name);
}

CallResult component_install(const json::object& params, Engine& engine) {
    VZ_READ(name, required_string(params, "name"));
    VZ_READ(version, optional_string(params, "version"));
    // version is an empty string when the caller names none, and is passed on like that.
    return engine.components().install(name, version);
}

CallResult system_ping(const json::object&, Engine&) { return json::value("pong"); }

CallResult diagnostics_describe(const json::object&, Engine& engine) { return engine.describe(); }

CallResult diagnostics_prepare_log_export(const json::object&, Engine& engine) {
    return json::value(json::object{{"exportId", engine.prepare_log_export()}});
}

CallResult diagnostics_fix_component(const json::object& params, Engine& engine) {
    VZ_READ(name, required_string(params, "name"));
    return engine.components().fix(name);
}

// Written to standard error, which the agent keeps in its logs folder, so a test can see when
// someone is there to answer selection questions.
CallResult selection_subscribe(const json::object&, Engine&) {
    std::fputs("vezazazoz: selection subscription taken\n", stderr);
    std::fflush(stderr);
    return empty();
}
CallResult selection_unsubscribe(const json::object&, Engine&) {
    std::fputs("vezazazoz: selection subscription released\n", stderr);
    std::fflush(stderr);
    return empty();
}
CallResult plugin_list(const json::object&, Engine& engine) { return engine.plugins().list(); }

CallResult plugin_install(const json::object& params, Engine& engine) {
    VZ_READ(blob_id, required_string(params, "blobId"));
    auto package = engine.blob(blob_id);
    if (!package) return Err(domain_error(RpcErrorCode::not_found, "no blob " + blob_id, "blobId"));
    // Both install paths end in the same call. The flag tells them apart: false for a package from
    // a blob, true for a development folder.
    return engine.plugins().install(*package, false);
}

// A development plugin is the package file "plugin.json" of a folder on this machine.
CallResult plugin_install_dev(const json::object& params, Engine& engine) {
    VZ_READ(dir_path, required_string(params, "dirPath"));
    std::ifstream file(std::filesystem::path(dir_path) / "plugin.json", std::ios::binary);
    // An empty dirPath would leave just "plugin.json", read from the daemon's working directory,
    // hence the test beside the one for the file.
    if (dir_path.empty() || !file) return Err(invalid("dirPath", "must be a folder holding plugin.json"));
    std::ostringstream package;
    package << file.rdbuf();
    // An empty plugin.json is not refused here: it opens well and reaches install as an empty
    // text.
    return engine.plugins().install(package.str(), true);
}

CallResult plugin_set_enabled(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    const auto* enabled = params.if_contains("enabled");
    // Required on purpose of meaning: optional_bool would read an absent member as false, and the
    // call would then ask for the plugin to be disabled.
    if (enabled == nullptr || !enabled->is_bool()) return Err(invalid("enabled", "must be a boolean"));
    return engine.plugins().set_enabled(identity, enabled->get_bool());
}

CallResult plugin_uninstall(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    return engine.plugins().uninstall(identity);
}

CallResult plugin_update_settings(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    const auto* entries = params.if_contains("entries");
    if (entries == nullptr || !entries->is_object()) return Err(invalid("entries", "must be an object"));
    return engine.plugins().update_settings(identity, entries->get_object());
}

CallResult plugin_auth(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    // An absent sessionId reaches auth as an empty string.
    VZ_READ(session_id, optional_string(params, "sessionId"));
    return engine.plugins().auth(identity, session_id);
}

CallResult plugin_ignore_retry(const json::object& params, Engine& engine) {
    VZ_READ(task_id, required_string(params, "taskId"));
    auto task = engine.get_task(task_id);
    // The lookup is made for its error alone: a failed one is handed back as it is, and a task
    // that is found gets an empty object.
    if (!task.ok()) return task;
    return json::value(json::object());
}

// Plugins here run no code: they bring no page scripts and no sniff rules.
CallResult plugin_sniff_rules(const json::object&, Engine&) { return json::value(json::object{{"sequence", 0}, {"epoch", ""}}); }
CallResult plugin_page_scripts(const json::object&, Engine&) {
    return json::value(json::object{{"sequence", 0}, {"epoch", ""}, {"scripts", json::array()}});
}
CallResult plugin_page_script_source(const json::object& params, Engine&) {
    VZ_READ(id, required_string(params, "id"));
    // Agrees with the empty scripts list above: a missing id is an argument error, and any id that
    // is given ends in not_found.
    return Err(domain_error(RpcErrorCode::not_found, "no page script " + id, "id"));
}
// A plugin function answers what it was called with.
CallResult plugin_page_invoke(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    VZ_READ(name, required_string(params, "name"));
    VZ_READ(page_url, required_string(params, "pageUrl"));
    // Being installed is enough here; plugin_call below also asks that the plugin be enabled.
    if (!engine.plugins().installed(identity)) {
        return Err(domain_error(RpcErrorCode::not_found, "no plugin " + identity, "identity"));
    }
    json::object value;
    value.emplace("name", name);
    // Absent args are answered as null, so the member is in the answer either way.
    value.emplace("args", params.contains("args") ? params.at("args") : json::value(nullptr));
    value.emplace("pageUrl", page_url);
    return json::value(json::object{{"value", std::move(value)}});
}

// A plugin's command or function runs no code here: an enabled plugin answers what it was asked.
CallResult plugin_call(const json::object& params, Engine& engine, std::string_view what) {
    VZ_READ(identity, required_string(params, "identity"));
    // what is both the param to read and the key of the reply: through plugin_command, the command
    // "x" without args comes back as {"value": {"command": "x", "args": null}}.
    VZ_READ(name, required_string(params, what));
    if (!engine.plugins().installed(identity)) {
        return Err(domain_error(RpcErrorCode::not_found, "no plugin " + identity, "identity"));
    }
    // Tested after installed, so a missing plugin gives not_found and only a present but disabled
    // one gives conflict.
    if (!engine.plugins().enabled(identity)) {
        return Err(domain_error(RpcErrorCode::conflict, "plugin " + identity + " is disabled", "identity"));
    }
    json::object value;
    value.emplace(what, name);
    value.emplace("args", params.contains("args") ? params.at("args") : json::value(nullptr));
    return json::value(json::object{{"value", std::move(value)}});
}
CallResult plugin_command(const json::object& params, Engine& engine) { return plugin_call(params, engine, "command"); }
CallResult plugin_invoke(const json::object& params, Engine& engine) { return plugin_call(params, engine, "name"); }

// No market is reachable from here: nothing can be installed from it.
CallResult plugin_market_install(const json::object& params, Engine&) {
    VZ_READ(plugin_id, required_string(params, "pluginId"));
    // The read above still separates the two failures: a missing pluginId is an invalid argument,
    // while one that is given is not found.
    return Err(domain_error(RpcErrorCode::not_found, "no market entry " + plugin_id, "pluginId"));
}
// No market is reachable from here: the list is always empty.
CallResult plugin_market_list(const json::object&, Engine&) { return json::array(); }
CallResult plugin_view_open(const json::object& params, Engine& engine) {
    VZ_READ(identity, required_string(params, "identity"));
    VZ_READ(view_id, required_string(params, "viewId"));
    return engine.open_plugin_view(identity, view_id);
}

#undef VZ_READ

// The names are what callers send: find_method compares them exactly and takes the first match, so
// a new handler needs a row here to be reached. The prefix matters too, because call_method
// applies the plugin support gate to names that start with "daemon.plugin.".
constexpr Method kMethods[] = {
    {"daemon.task.create", &task_create},
    {"daemon.task.get", &task_get},
    {"daemon.task.list", &task_list},
    {"daemon.task.pause", &task_pause},
    {"daemon.task.resume", &task_resume},
    {"daemon.task.delete", &task_delete},
    {"daemon.task.rename", &task_rename},
    {"daemon.task.changeUrl", &task_change_url},
    {"daemon.task.verify", &task_verify},
    {"daemon.task.pauseAll", &task_pause_all},
    {"daemon.task.resumeAll", &task_resume_all},
    {"daemon.group.create", &group_create},
    {"daemon.group.resolvePreview", &group_resolve_preview},
    {"daemon.group.pause", &group_pause},
    {"daemon.group.resume", &group_resume},
    {"daemon.group.delete", &group_delete},
    {"daemon.config.patch", &config_patch},
    {"daemon.siteAuth.save", &site_auth_save},
    {"daemon.siteAuth.list", &site_auth_list},
    {"daemon.siteAuth.get", &site_auth_get},
    {"daemon.siteAuth.delete", &site_auth_delete},
    {"daemon.migration.gatewayExport", &gateway_export},
    {"daemon.migration.gatewayAck", &gateway_ack},
    {"daemon.migration.linkExport", &link_export},
    {"daemon.migration.linkAck", &link_ack},
    {"system.ping", &system_ping},
    {"daemon.diagnostics.describe", &diagnostics_describe},
    {"daemon.diagnostics.prepareLogExport", &diagnostics_prepare_log_export},
    {"daemon.diagnostics.probe", &diagnostics_probe},
    {"daemon.egress.plan", &egress_plan},
    {"daemon.diagnostics.fixComponent", &diagnostics_fix_component},
    {"daemon.component.listVersions", &component_versions},
    {"daemon.component.install", &component_install},
    {"daemon.link.probe", &link_probe},
    {"daemon.fs.list", &fs_list},
    {"daemon.webhook.test", &webhook_test},
    {"daemon.config.proxyTest", &proxy_test},
    {"daemon.bt.trackerSubscription.refresh", &subscription_refresh},
    {"daemon.ed2k.serverSubscription.refresh", &subscription_refresh},
    // Selection prompts are never raised by simulated transfers; the subscription is only noted.
    {"daemon.selection.subscribe", &selection_subscribe},
    {"daemon.selection.unsubscribe", &selection_unsubscribe},
    {"daemon.plugin.list", &plugin_list},
    {"daemon.plugin.marketList", &plugin_market_list},
    {"daemon.plugin.install", &plugin_install},
    {"daemon.plugin.installDev", &plugin_install_dev},
    {"daemon.plugin.setEnabled", &plugin_set_enabled},
    {"daemon.plugin.uninstall", &plugin_uninstall},
    {"daemon.plugin.updateSettings", &plugin_update_settings},
    {"daemon.plugin.auth", &plugin_auth},
    {"daemon.plugin.ignoreRetry", &plugin_ignore_retry},
    {"daemon.plugin.marketInstall", &plugin_market_install},
    {"daemon.plugin.sniffRules", &plugin_sniff_rules},
    {"daemon.plugin.pageScripts", &plugin_page_scripts},
    {"daemon.plugin.pageScriptSource", &plugin_page_script_source},
    {"daemon.plugin.pageInvoke", &plugin_page_invoke},
    {"daemon.plugin.command", &plugin_command},
    {"daemon.plugin.invoke", &plugin_invoke},
    {"daemon.plugin.view.open", &plugin_view_open},
    {"daemon.rss.listSources", &rss_list_sources},
    {"daemon.rss.createSource", &rss_create_source},
    {"daemon.rss.updateSource", &rss_update_source},
    {"daemon.rss.deleteSource", &rss_delete_source},
    {"daemon.rss.refreshSource", &rss_refresh_source},
    {"daemon.rss.getItems", &rss_get_items},
    {"daemon.rss.itemAction", &rss_item_action},
    {"daemon.rss.validate", &rss_validate},
    {"daemon.cdnConfig.apply", &cdn_config_apply},
    {"daemon.cdnReports.peek", &cdn_reports_peek},
    {"daemon.cdnReports.ack", &cdn_reports_ack},
};

}  // namespace

// Built without domain_error: an unknown name gets the protocol's own code and carries no field.
protocol::RpcErrorObject method_not_found() {
    return protocol::RpcErrorObject{.code = protocol::kMethodNotFoundCode, .message = "Method not found", .data = {}};
}

// A linear scan that returns a pointer into the constant table. It stays valid for the whole run
// and must not be freed; nullptr means the name is unknown.
const Method* find_method(std::string_view name) {
    for (const auto& method : kMethods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

CallResult call_method(Engine& engine, std::string_view name, const std::optional<json::value>& params) {
    const Method* method = find_method(name);
    if (!method) return Err(method_not_found());
    // The order of the tests matters: an unknown name wins over a scripted failure, and the
    // scripted failure comes before params are read, so the handler does not run and writes no
    // note.
    if (engine.scenario().fails(name)) {
        return Err(domain_error(RpcErrorCode::internal, "scripted failure of " + std::string(name)));
    }
    // Decided by the name alone and before params are checked, so the plugin handlers need no
    // support test of their own.
    if (name.starts_with("daemon.plugin.") && !engine.plugins_supported()) {
        return Err(domain_error(RpcErrorCode::unsupported, "plugins are not supported by this engine"));
    }
    static const json::object kNoParams;
    // Absent params are treated as {}: methods without required members work, and the others
    // answer that a member is required. A params value of null is present but no object, so it is
    // refused below.
    if (!params) return method->handler(kNoParams, engine);
    if (!params->is_object()) return Err(invalid("params", "must be an object"));
    return method->handler(params->get_object(), engine);
}

}  // namespace quorvale::vezazazoz
