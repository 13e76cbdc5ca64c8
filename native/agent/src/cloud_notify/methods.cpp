// methods.cpp: the cloud-notification methods. Channel changes answer only after the state has
// been refreshed, so a client that reads the state next sees its change.
#include "cloud_notify/methods.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cloud/account.hpp"
#include "cloud/client.hpp"
#include "cloud/errors.hpp"

namespace quorvale::agent::cloud_notify {

namespace {

// Turns the gateway's notification calls into cloud requests or preference changes on one shared
// service. Channel, Telegram and email calls go through `notify_call`, and the answers that carry
// data are read from text into typed records. Preference changes share one path: stored state in
// memory, opt-outs, disk, then the published state. Reading the state answers from the cached copy
// and at most wakes a background refresh. The adapter class at the end offers the same functions
// to the gateway and turns their records into JSON values.
constexpr std::string_view kNotifyBase = "/api/v1/notifications";

json::array notify_texts(const std::vector<std::string>& values) {
    json::array out;
    for (const auto& value : values) out.push_back(json::value(value));
    return out;
}

// The answer's text: the records are read from it (read_answer_text), so that a repeated member
// is refused as "duplicate field".
net::awaitable<Result<std::string, CloudError>> notify_call(CloudNotifyService& service, std::string method, std::string suffix,
                                                    std::optional<json::value> body = std::nullopt) {
    // This is a plain function, so the generation is read when it is called, not when the result
    // is awaited. The request is thereby bound to the session that was current at the call.
    return service.cloud().request_text(std::move(method), std::string(kNotifyBase) + suffix, std::move(body),
                                        service.cloud().generation());
}

// Something never fetched is stale, and something exactly `kStaleAfter` old is still fresh. If the
// clock has gone back behind `last`, the first test fails and the data counts as fresh.
bool notify_stale(const std::optional<Instant>& last, Instant now) {
    if (!last) return true;
    return now > *last && now - *last > kStaleAfter;
}

// Applies the switches the user turned off to the published state and the queue: they take
// effect whether or not the preferences could be stored.
void notify_apply_opt_outs(CloudNotifyService& service, const state::CloudNotifyPrefs& prefs) {
    if (!prefs.reporting) service.clear_queue();
    service.update_state([&](protocol::CloudNotifyStateDto& state) {
        // The AND can turn a switch off but not on. Published true with preference false gives
        // false at once; published false with preference true stays false until the preferences
        // have been saved.
        state.reporting = state.reporting && prefs.reporting;
        state.include_url = state.include_url && prefs.include_url;
        state.include_save_dir = state.include_save_dir && prefs.include_save_dir;
    });
}

// Runs `change` on the stored preferences under the state lock, so `change` should be short and
// touch nothing but its argument. The lock is released at the end of each block and is not held by
// this call during the save.
template <typename F>
Answer<protocol::CloudNotifyStateDto> notify_change_prefs(Handle service, F change) {
    state::CloudNotifyPrefs prefs;
    {
        auto locked = co_await service->store().lock();
        change(locked->cloud_notify);
        prefs = locked->cloud_notify;
    }
    notify_apply_opt_outs(*service, prefs);
    auto persisted = co_await service->store().persist();
    // On a failed save the changed preferences stay in memory and the opt-outs stay in effect, but
    // a switch that was turned on is not published.
    if (!persisted.ok()) co_return Err(cloud::persistence_error(persisted.error().display()));
    {
        // Published as stored now, under the state lock: a concurrent change of the preferences
        // cannot be overwritten by this call's older copy.
        auto locked = co_await service->store().lock();
        prefs = locked->cloud_notify;
        service->update_state([&](protocol::CloudNotifyStateDto& state) {
            state.reporting = prefs.reporting;
            state.include_url = prefs.include_url;
            state.include_save_dir = prefs.include_save_dir;
        });
    }
    co_return service->current_state();
}

}  // namespace

// Answers with the copy taken at the start and does not wait for the refresh it may wake, so newer
// data shows up in a later call.
net::awaitable<protocol::CloudNotifyStateDto> get_state(Handle service) {
    protocol::CloudNotifyStateDto copy = service->current_state();
    const bool signed_in = co_await service->cloud().is_signed_in();
    const Instant now = service->clock().now();
    // Sign-in is awaited beforehand, so the guarded section only compares values and does not
    // suspend. A refresh already in flight keeps a second one from being woken.
    const auto [overview_due, catalog_due] = service->with_guarded([&](CloudNotifyService::Guarded& guarded) {
        const bool overview = signed_in && guarded.overview_in_flight == 0 && notify_stale(guarded.last_overview, now);
        // The catalog needs no sign-in, unlike the overview. It is also due when the copy holds
        // none, however recent the last fetch was.
        const bool catalog = guarded.catalog_in_flight == 0 && (!copy.catalog || notify_stale(guarded.last_catalog, now));
        return std::pair{overview, catalog};
    });
    // When both are due, only the overview is woken here; the catalog gets its turn in a later
    // call if it is still due then.
    if (overview_due) {
        service->wake_overview();
    } else if (catalog_due) {
        service->wake_catalog();
    }
    co_return copy;
}

Answer<protocol::CloudNotifyStateDto> set_reporting(Handle service, protocol::CloudNotifyReportingParams params) {
    // Capturing `params` by reference works because this coroutine awaits the change itself, which
    // keeps `params` in its frame until the change is done.
    auto answer = co_await notify_change_prefs(service, [&](state::CloudNotifyPrefs& prefs) { prefs.reporting = params.enabled; });
    // The overview is woken, not awaited, so this answer still goes out without one.
    if (answer.ok() && params.enabled && !answer.value().overview) service->wake_overview();
    co_return answer;
}

Answer<protocol::CloudNotifyStateDto> set_privacy(Handle service, protocol::CloudNotifyPrivacyParams params) {
    // `params` is captured by value because this function is not a coroutine: it returns the
    // awaitable at once, and its own parameters are gone before the change runs.
    return notify_change_prefs(service, [params](state::CloudNotifyPrefs& prefs) {
        prefs.include_url = params.include_url;
        prefs.include_save_dir = params.include_save_dir;
    });
}

Answer<protocol::CloudNotifyChannelDto> create_channel(Handle service, protocol::CloudNotifyChannelCreateParams params) {
    json::object body{{"kind", params.kind}, {"name", params.name}, {"events", notify_texts(params.events)},
                      {"addresses", notify_texts(params.addresses)}};
    auto answer = co_await notify_call(*service, "POST", "/channels", json::value(std::move(body)));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    auto channel = read_answer_text<protocol::CloudNotifyChannelDto>(std::move(answer));
    if (!channel.ok()) co_return channel;
    co_await refresh_after_change(service);
    co_return channel;
}

Answer<protocol::CloudNotifyChannelDto> update_channel(Handle service, protocol::CloudNotifyChannelUpdateParams params) {
    // Only the members the caller set are sent, so a field left out can be told from one that was
    // emptied. Setting just `enabled` to false sends `{"enabled":false}`, while an empty event
    // list is sent as `"events":[]`.
    json::object body;
    if (params.name) body["name"] = *params.name;
    if (params.enabled) body["enabled"] = *params.enabled;
    if (params.events) body["events"] = notify_texts(*params.events);
    if (params.addresses) body["addresses"] = notify_texts(*params.addresses);
    auto answer = co_await notify_call(*service, "PATCH", "/channels/" + cloud::url_encode_component(params.id), json::value(std::move(body)));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    auto channel = read_answer_text<protocol::CloudNotifyChannelDto>(std::move(answer));
    if (!channel.ok()) co_return channel;
    co_await refresh_after_change(service);
    co_return channel;
}

Answer<void> delete_channel(Handle service, protocol::CloudNotifyChannelIdParams params) {
    auto answer = co_await notify_call(*service, "DELETE", "/channels/" + cloud::url_encode_component(params.id));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_await refresh_after_change(service);
    // Success carries no data, so the text of the cloud's answer is not read.
    co_return Result<void, CloudError>{};
}

Answer<protocol::CloudNotifyTestResult> test_channel(Handle service, protocol::CloudNotifyChannelIdParams params) {
    auto answer = co_await notify_call(*service, "POST", "/channels/" + cloud::url_encode_component(params.id) + "/test");
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return read_answer_text<protocol::CloudNotifyTestResult>(std::move(answer));
}

// Starting a bind does not refresh the state; `telegram_bind_status` does so once the bind has
// gone through.
Answer<protocol::CloudNotifyTelegramBindDto> telegram_bind_start(Handle service) {
    auto answer = co_await notify_call(*service, "POST", "/telegram/bind");
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return read_answer_text<protocol::CloudNotifyTelegramBindDto>(std::move(answer));
}

Answer<protocol::CloudNotifyTelegramBindStatusDto> telegram_bind_status(Handle service,
                                                                        protocol::CloudNotifyTelegramBindStatusParams params) {
    auto answer = co_await notify_call(*service, "GET", "/telegram/bind/" + cloud::url_encode_component(params.code));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    auto status = read_answer_text<protocol::CloudNotifyTelegramBindStatusDto>(std::move(answer));
    // Polls that report any other status leave the state alone. A poll repeated after "bound"
    // refreshes it again.
    if (status.ok() && status.value().status == "bound") co_await refresh_after_change(service);
    co_return status;
}

Answer<protocol::CloudNotifyEmailCodeResult> send_email_code(Handle service, protocol::CloudNotifyEmailCodeParams params) {
    json::value body = json::object{{"address", params.address}};
    auto answer = co_await notify_call(*service, "POST", "/email/code", std::move(body));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return read_answer_text<protocol::CloudNotifyEmailCodeResult>(std::move(answer));
}

Answer<void> verify_email(Handle service, protocol::CloudNotifyEmailVerifyParams params) {
    json::value body = json::object{{"address", params.address}, {"code", params.code}};
    auto answer = co_await notify_call(*service, "POST", "/email/verify", std::move(body));
    if (!answer.ok()) co_return Err(std::move(answer).error());
    co_return Result<void, CloudError>{};
}

// Does not use `notify_call`, because `page_path` supplies the path, which `notify_call` would
// prefix with `kNotifyBase`. The request's whole result goes to the reader, errors included.
Answer<protocol::CloudNotifyDeliveriesPage> deliveries(Handle service, protocol::CloudNotifyDeliveriesParams params) {
    co_return read_answer_text<protocol::CloudNotifyDeliveriesPage>(co_await service->cloud().request_text(
        "GET", cloud::deliveries::page_path(params), std::nullopt, service->cloud().generation()));
}

namespace {

// Passes an error on as it is and turns a record into its JSON value. `T` must have `to_value()`,
// so the methods that answer with `void` return their awaitable directly.
template <typename T>
net::awaitable<Result<json::value, CloudError>> notify_as_value(net::awaitable<Result<T, CloudError>> pending) {
    auto done = co_await std::move(pending);
    if (!done.ok()) co_return Err(std::move(done).error());
    co_return done.value().to_value();
}

// The calls are qualified with `cloud_notify::` because the methods share their names with the
// free functions; unqualified, the name would find the member itself.
class NotifyGatewaySlot final : public ports::CloudNotify {
public:
    explicit NotifyGatewaySlot(Handle service) : service_(std::move(service)) {}

    net::awaitable<Result<json::value, CloudError>> get_state() override {
        // `get_state` yields a bare record, not a `Result`, so it cannot go through
        // `notify_as_value`.
        auto state = co_await cloud_notify::get_state(service_);
        co_return state.to_value();
    }
    net::awaitable<Result<json::value, CloudError>> refresh() override { return notify_as_value(cloud_notify::refresh(service_)); }
    net::awaitable<Result<json::value, CloudError>> set_reporting(protocol::CloudNotifyReportingParams params) override {
        return notify_as_value(cloud_notify::set_reporting(service_, params));
    }
    net::awaitable<Result<json::value, CloudError>> set_privacy(protocol::CloudNotifyPrivacyParams params) override {
        return notify_as_value(cloud_notify::set_privacy(service_, params));
    }
    net::awaitable<Result<json::value, CloudError>> create_channel(protocol::CloudNotifyChannelCreateParams params) override {
        return notify_as_value(cloud_notify::create_channel(service_, std::move(params)));
    }
    net::awaitable<Result<json::value, CloudError>> update_channel(protocol::CloudNotifyChannelUpdateParams params) override {
        return notify_as_value(cloud_notify::update_channel(service_, std::move(params)));
    }
    net::awaitable<Result<void, CloudError>> delete_channel(protocol::CloudNotifyChannelIdParams params) override {
        return cloud_notify::delete_channel(service_, std::move(params));
    }
    net::awaitable<Result<json::value, CloudError>> test_channel(protocol::CloudNotifyChannelIdParams params) override {
        return notify_as_value(cloud_notify::test_channel(service_, std::move(params)));
    }
    net::awaitable<Result<json::value, CloudError>> send_email_code(protocol::CloudNotifyEmailCodeParams params) override {
        return notify_as_value(cloud_notify::send_email_code(service_, std::move(params)));
    }
    net::awaitable<Result<void, CloudError>> verify_email(protocol::CloudNotifyEmailVerifyParams params) override {
        return cloud_notify::verify_email(service_, std::move(params));
    }
    net::awaitable<Result<json::value, CloudError>> telegram_bind_start() override {
        return notify_as_value(cloud_notify::telegram_bind_start(service_));
    }
    net::awaitable<Result<json::value, CloudError>> telegram_bind_status(
        protocol::CloudNotifyTelegramBindStatusParams params) override {
        return notify_as_value(cloud_notify::telegram_bind_status(service_, std::move(params)));
    }
    net::awaitable<Result<json::value, CloudError>> deliveries(protocol::CloudNotifyDeliveriesParams params) override {
        return notify_as_value(cloud_notify::deliveries(service_, std::move(params)));
    }

private:
    // The free functions take the handle by value, so a running call works on its own copy.
    Handle service_;
};

}  // namespace

std::shared_ptr<ports::CloudNotify> gateway_service(Handle service) {
    return std::make_shared<NotifyGatewaySlot>(std::move(service));
}

}  // namespace quorvale::agent::cloud_notify
