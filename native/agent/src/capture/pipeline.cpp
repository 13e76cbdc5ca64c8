// pipeline.cpp: line expansion, category routing, creation at once or parking for confirmation.
// Parking is all or nothing: a submission that would overfill the queue, in entries or in bytes,
// parks none of its downloads; one address that may not be captured refuses the whole submission.
#include "capture/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/random.hpp"
#include "base/text.hpp"
#include "capture/task_creation.hpp"

namespace quorvale::agent::capture {

namespace {

// Takes submitted downloads and either creates their tasks on the daemon at once or parks them in
// the pending queue. run_submission first measures the requests as they will stand after line
// expansion, refuses them all on one bad address, and then picks the path from the mode and the
// settings. create_now sends one download after another and stops at the first refusal, while park
// adds everything under one hold of the queue lock. Category rules are applied per download on
// both paths, except in immediate mode, which carries no route.
constexpr std::string_view kCategoriesKey = "custom_categories";

// What a submission needs of the settings, copied under the hub's lock.
struct SubmissionSettings {
    event_hub::preferences::CapturePromptDefaults defaults;
    std::optional<CaptureRoute> route;
};

// Both values come from one hold of the lock, so the prompt defaults and the category rules belong
// to the same state of the preferences.
SubmissionSettings read_submission_settings(const event_hub::EventHub& hub) {
    auto guard = hub.lock();
    const auto& values = guard.tables().view().preferences.values;
    return SubmissionSettings{event_hub::preferences::capture_prompt_defaults(values), build_route(values)};
}

// Calls `take` with each non-blank line of `text`, trimmed, in order: the lines line expansion
// makes downloads of.
template <typename Take>
void for_each_line(std::string_view text, Take take) {
    std::size_t start = 0;
    while (start <= text.size()) {
        // On the last line find gives npos, which min turns into the text's size; start then
        // becomes size + 1 and ends the loop. A text of an a, two line breaks and a b (size 4) is
        // cut at 0 to 1, 2 to 2 and 3 to 4, and take gets a and b.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (!line.empty()) take(line);
        start = end + 1;
    }
}

// Copies the lines, so they stay valid after the request they came from is moved.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

// One download of a multi-line submission.
protocol::DownloadRequest line_request(const protocol::DownloadRequest& submitted, std::string line) {
    // The file name, size, method, body and audio address are not carried over and stay at their
    // defaults.
    protocol::DownloadRequest one;
    one.url = std::move(line);
    one.save_dir = submitted.save_dir;
    one.referrer = submitted.referrer;
    one.cookies = submitted.cookies;
    one.headers = submitted.headers;
    return one;
}

// What the submission holds after line expansion, measured without copying any download: how
// many downloads, the bytes their requests hold, and whether every address may be captured.
struct ExpandedMeasure {
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool addresses_capturable = true;
};

// Has to count as expand_lines and create_now split, with fewer than 2 lines meaning an untouched
// request, because park checks capacity against these totals before any copy exists.
ExpandedMeasure measure_expanded(const std::vector<protocol::DownloadRequest>& requests) {
    ExpandedMeasure measure;
    for (const auto& request : requests) {
        std::size_t lines = 0;
        std::size_t line_bytes = 0;
        bool lines_capturable = true;
        for_each_line(request.url, [&](std::string_view line) {
            ++lines;
            line_bytes += line.size();
            lines_capturable = lines_capturable && protocol::is_capturable_url(line);
        });
        // An address without any non-blank line also lands here: it counts as one download, and
        // its empty trimmed text is what is_capturable_url judges.
        if (lines < 2) {
            // Kept exactly as submitted, blank lines around the address included: they are no part
            // of the address, as line expansion reads it.
            measure.count += 1;
            measure.bytes += protocol::request_bytes(request);
            measure.addresses_capturable =
                measure.addresses_capturable && protocol::is_capturable_url(text::trim_white_space(request.url));
            continue;
        }
        // Each line takes the folder, referrer, cookies and headers along (line_request).
        const std::size_t carried = request.save_dir.size() + request.referrer.size() + request.cookies.size() +
                                    protocol::header_bytes(request.headers);
        measure.count += lines;
        // Three lines of 20, 30 and 40 bytes with 100 carried bytes come to 90 + 3 * 100 = 390.
        measure.bytes += line_bytes + lines * carried;
        measure.addresses_capturable = measure.addresses_capturable && lines_capturable;
    }
    return measure;
}

bool is_cookie_header(std::string_view name) { return protocol::header_name_matches(name, "cookie"); }

// Milliseconds since the epoch, never negative: a clock set before it gives 0.
std::int64_t wall_clock_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// How the downloads of a submission are created when they are not parked.
struct CreatePlan {
    std::optional<std::string> default_dir;
    std::optional<CaptureRoute> route;
    bool unattended = false;
};

// Creates one download; false once the daemon refused it (the error is kept).
net::awaitable<bool> create_one(CaptureContext& context, protocol::DownloadRequest request, const CreatePlan& plan,
                                json::array& results, std::vector<std::string>& created,
                                std::optional<CaptureConfirmError>& failure) {
    // Routing and the folder check read the request, so both come before task_call consumes it.
    auto item = route_item(request, plan.route);
    const bool own_dir = !text::is_blank(request.save_dir);
    auto call = task_call(std::move(request));
    // A routed download is sent with the default folder (empty when there is none) and the full
    // rules beside it. Without a route the default only fills a gap: given a default of /dl, a
    // request for /x is not touched here, and one with a blank folder gets /dl.
    if (item) {
        call.request.save_dir = plan.default_dir.value_or("");
        call.category_route = std::move(item->route);
    } else if (plan.default_dir && !own_dir) {
        call.request.save_dir = *plan.default_dir;
    }
    call.unattended = plan.unattended;
    auto answer = co_await create_task(*context.daemon, std::move(call));
    if (!answer) {
        failure = std::move(answer).error();
        co_return false;
    }
    const auto* object = answer->if_object();
    const auto* task_id = object ? object->if_contains("taskId") : nullptr;
    // An answer without a taskId leaves a null in its place, so the results match the downloads in
    // order and number; created holds just the string ids, for the window and the event.
    results.push_back(task_id ? *task_id : json::value());
    if (task_id && task_id->is_string()) created.emplace_back(task_id->get_string());
    co_return true;
}

// The lines of a multi-line address are expanded one at a time as they are created, so a long
// list never holds a copy of the cookies and headers per line at once.
net::awaitable<Result<json::value, CaptureConfirmError>> create_now(CaptureContext& context,
                                                                   std::vector<protocol::DownloadRequest> requests,
                                                                   const CreatePlan& plan, std::size_t submitted) {
    json::array results;
    std::vector<std::string> created;
    std::optional<CaptureConfirmError> failure;
    for (auto& request : requests) {
        // Split before the request can be moved away; with 2 or more lines it stays intact as the
        // source of each line's copy.
        auto lines = split_lines(request.url);
        if (lines.size() < 2) {
            const bool going = co_await create_one(context, std::move(request), plan, results, created, failure);
            if (!going) break;
            continue;
        }
        bool going = true;
        for (auto& line : lines) {
            going = co_await create_one(context, line_request(request, std::move(line)), plan, results, created, failure);
            if (!going) break;
        }
        if (!going) break;
    }
    // submitted is the count after line expansion, not the number of requests. A lone download
    // opens its task window as well as being published, while a larger submission is published
    // once 2 or more task ids are known. With 5 lines and a refusal at the fourth, the first 3 are
    // announced here and the caller still gets the error below.
    if (submitted == 1 && !created.empty()) {
        context.push_task_window(created.front());
        context.hub.publish(protocol::AgentEvent::capture_tasks_started(created));
    } else if (submitted > 1 && created.size() >= 2) {
        context.hub.publish(protocol::AgentEvent::capture_tasks_started(created));
    }
    // Tasks created before the refusal are not rolled back; the caller gets the error in place of
    // the ids.
    if (failure) co_return Err(std::move(*failure));
    co_return json::value(json::object{{"taskIds", std::move(results)}});
}

net::awaitable<Result<json::value, CaptureConfirmError>> park(CaptureContext& context,
                                                             std::vector<protocol::DownloadRequest> requests,
                                                             const std::optional<CaptureRoute>& route,
                                                             const ExpandedMeasure& measure) {
    // More than the queue can ever hold: refused before a copy per line is made.
    if (measure.count > PendingCaptures::kCapacity || measure.bytes > PendingCaptures::kByteCapacity) {
        co_return Err(CaptureConfirmError::of(ports::CaptureErrc::queue_full));
    }
    // Expanded before the lock is taken, so the queue is not held while the copies are made.
    requests = expand_lines(std::move(requests));
    json::array ids;
    {
        // The room check and the pushes share this hold, so no other capture can take the room in
        // between. The enclosing scope ends it before the change is published.
        auto queue = co_await context.pending->lock();
        if (!queue.has_room(requests.size(), measure.bytes)) {
            co_return Err(CaptureConfirmError::of(ports::CaptureErrc::queue_full));
        }
        auto& entries = queue.entries();
        for (auto& request : requests) {
            auto item = route_item(request, route);
            auto entry = pending_entry(std::move(request), std::move(item), wall_clock_unix_ms());
            // The id is copied out before the entry moves into the queue.
            ids.emplace_back(entry.transaction_id);
            entries.push_back(std::move(entry));
        }
    }
    co_await publish_pending_changed(context);
    co_return json::value(json::object{{"transactionIds", std::move(ids)}});
}

}  // namespace

void CaptureContext::set_task_windows(TaskWindowPush push) {
    std::lock_guard lock(task_windows_mutex_);
    task_windows_ = std::move(push);
}

void CaptureContext::push_task_window(std::string task_id) const {
    TaskWindowPush push;
    {
        // The callback is copied here and called after the mutex is released, so it may itself
        // call set_task_windows without a deadlock. Nothing happens while none is set.
        std::lock_guard lock(task_windows_mutex_);
        push = task_windows_;
    }
    if (push) push(std::move(task_id));
}

protocol::CategoryRoute CaptureRoute::wire() const {
    protocol::CategoryRoute out;
    out.other_dir = other_dir;
    out.rules.reserve(rules.size());
    for (const auto& rule : rules) {
        out.rules.push_back(protocol::CategoryRouteRule{rule.match_mode, rule.extensions, rule.regex_pattern, rule.save_dir});
    }
    return out;
}

// Requests keep their order and the lines of each take its place: an address of 3 lines between
// two single ones gives 5 downloads. A request with one line or none passes through as submitted.
std::vector<protocol::DownloadRequest> expand_lines(std::vector<protocol::DownloadRequest> requests) {
    std::vector<protocol::DownloadRequest> out;
    out.reserve(requests.size());
    for (auto& request : requests) {
        auto lines = split_lines(request.url);
        if (lines.size() < 2) {
            out.push_back(std::move(request));
            continue;
        }
        for (auto& line : lines) out.push_back(line_request(request, std::move(line)));
    }
    return out;
}

std::optional<CaptureRoute> build_route(const event_hub::preferences::PreferenceValues& values) {
    const auto found = values.find(std::string(kCategoriesKey));
    // A missing setting goes to deserialize as a null pointer and then through the same steps as a
    // stored one.
    const auto categories = protocol::CustomCategoryDto::deserialize(found == values.end() ? nullptr : &found->second);
    CaptureRoute route;
    route.other_dir = protocol::other_category_dir(categories);
    route.rules = protocol::CustomCategoryDto::resolve(categories, route.other_dir);
    const bool any_rule_dir = std::any_of(route.rules.begin(), route.rules.end(),
                                          [](const protocol::CategoryRule& rule) { return !rule.save_dir.empty(); });
    // One folder anywhere is enough for a route; with none at all the result is empty, and
    // downloads are handled as if there were no categories.
    if (route.other_dir.empty() && !any_rule_dir) return std::nullopt;
    return route;
}

// Empty both when there is no route and when route_to_category gives no answer, so callers treat
// the two alike. Otherwise it pairs the complete rules, in wire form, with the folder chosen for
// this request.
std::optional<ItemRoute> route_item(const protocol::DownloadRequest& request, const std::optional<CaptureRoute>& route) {
    if (!route) return std::nullopt;
    auto routing = protocol::capture::route_to_category(request.filename, request.url, request.save_dir, route->rules,
                                                        route->other_dir);
    if (!routing) return std::nullopt;
    return ItemRoute{route->wire(), std::move(routing->chosen_dir)};
}

// The method, body and audio address are taken out before from_download consumes the request and
// set on the call afterwards, so they are sent whatever from_download does with them.
protocol::TaskCreationCall task_call(protocol::DownloadRequest request) {
    auto method = std::move(request.method);
    auto body = std::move(request.body);
    auto audio_url = std::move(request.audio_url);
    auto call = from_download(std::move(request));
    call.request.method = std::move(method);
    call.request.body = std::move(body);
    call.request.audio_url = std::move(audio_url);
    return call;
}

// Splits a request into what clients may see and what is kept for creation: the dto gets header
// names without values and a mere flag for cookies, while the full request stays in download.
PendingCapture pending_entry(protocol::DownloadRequest request, std::optional<ItemRoute> route,
                                                std::int64_t now_unix_ms) {
    PendingCapture entry;
    entry.transaction_id = Uuid::new_v4().hyphenated();
    auto& dto = entry.dto;
    dto.transaction_id = entry.transaction_id;
    dto.url = request.url;
    dto.file_name = request.filename;
    dto.referrer = request.referrer;
    dto.save_dir = route ? route->save_dir : request.save_dir;
    dto.created_at_unix_ms = now_unix_ms;
    // An unknown size and one of 0 or less are both shown as 0.
    dto.file_size = request.file_size && *request.file_size > 0 ? *request.file_size : 0;
    dto.has_cookies = !text::is_blank(request.cookies);
    if (request.headers) {
        for (const auto& [name, value] : *request.headers) {
            // A cookie header is left out of the names and counts as cookies only with a non-blank
            // value. Accept, Cookie with a=1 and Referer give the names Accept and Referer and set
            // has_cookies.
            if (!is_cookie_header(name)) {
                dto.header_names.push_back(name);
            } else if (!text::is_blank(value)) {
                dto.has_cookies = true;
            }
        }
    }
    std::sort(dto.header_names.begin(), dto.header_names.end());
    // Moved only now, because the dto's fields are read from the request.
    entry.download = std::move(request);
    if (route) entry.route = std::move(route->route);
    return entry;
}

net::awaitable<Result<json::value, CaptureConfirmError>> submit(std::shared_ptr<CaptureContext> context,
                                                               protocol::DownloadRequest request, SubmitMode mode) {
    std::vector<protocol::DownloadRequest> one;
    one.push_back(std::move(request));
    co_return co_await run_submission(std::move(context), std::move(one), mode);
}

net::awaitable<Result<json::value, CaptureConfirmError>> run_submission(std::shared_ptr<CaptureContext> context,
                                                                       std::vector<protocol::DownloadRequest> requests,
                                                                       SubmitMode mode) {
    // Every entry refuses what it cannot capture before anything is created or parked.
    const ExpandedMeasure measure = measure_expanded(requests);
    if (!measure.addresses_capturable) {
        co_return Err(CaptureConfirmError::of(ports::CaptureErrc::invalid_url));
    }
    // Each path expands multi-line addresses itself, as late as it can.
    if (mode == SubmitMode::immediate) {
        // Immediate mode reads no settings: no default folder and no route, and the tasks are
        // marked unattended.
        co_return co_await create_now(*context, std::move(requests), CreatePlan{std::nullopt, std::nullopt, true},
                                     measure.count);
    }
    auto settings = read_submission_settings(context->hub);
    // Past immediate mode, only the bridge with silent download switched on creates at once; the
    // rest waits for confirmation. The settings are read per submission, so a change applies from
    // the next one.
    if (mode == SubmitMode::bridge && settings.defaults.silent_download) {
        CreatePlan plan{std::move(settings.defaults.last_save_dir), std::move(settings.route),
                        settings.defaults.silent_skip_selection};
        co_return co_await create_now(*context, std::move(requests), plan, measure.count);
    }
    // park, like create_now, takes the context by reference; the shared_ptr in this coroutine's
    // frame keeps it alive while they are suspended.
    co_return co_await park(*context, std::move(requests), settings.route, measure);
}

net::awaitable<void> publish_pending_changed(const CaptureContext& context) {
    co_await publish_pending_changed(*context.pending, context.hub);
}

net::awaitable<Result<json::value, CaptureConfirmError>> PipelineCaptureHost::submit(protocol::DownloadRequest download,
                                                                                    SubmitMode mode) {
    // Qualified, because the plain name would find this method and not the free function.
    co_return co_await capture::submit(context_, std::move(download), mode);
}

net::awaitable<ports::CaptureSettings> PipelineCaptureHost::read_settings() {
    ports::CaptureSettings settings;
    {
        // All the values are copied under one hold of the lock, so they agree with each other; the
        // view is a reference and must not be used past the guard.
        auto guard = context_->hub.lock();
        const auto& view = guard.tables().view();
        for (const auto& [key, value] : view.preferences.values) settings.preferences[key] = value;
        settings.daemon_config = view.daemon.config.values;
        settings.fallback_download_dir = view.daemon.runtime_stats.save_dir;
    }
    co_return settings;
}

}  // namespace quorvale::agent::capture
