// scenario.cpp: reading the scenario file of the stand-in daemon.
// Strict on purpose: a misspelt switch must fail the start, not silently test nothing.
#include "vezazazoz/scenario.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

namespace quorvale::vezazazoz {

namespace json = boost::json;

// Uses up one firing, and may be called from several threads at once. With a count of 2, two calls
// return true and later ones false. kAlways is tested first and is never counted down.
bool Switch::fire() {
    auto remaining = remaining_.load();
    for (;;) {
        if (remaining == kAlways) return true;
        if (remaining <= 0) return false;
        // If another thread changed the count, the exchange fails and loads the current value into
        // `remaining`, so the loop judges it afresh. When two threads race for the last firing,
        // one gets true and the other then sees 0 and returns false.
        if (remaining_.compare_exchange_weak(remaining, remaining - 1)) return true;
    }
}

bool Scenario::delays(std::string_view method) const {
    if (answer_delay.count() <= 0) return false;
    // An empty list means every method is delayed, provided the delay is above zero.
    return delay_methods.empty() || std::find(delay_methods.begin(), delay_methods.end(), method) != delay_methods.end();
}

// Unlike in delays, an empty list here matches no method.
bool Scenario::fails(std::string_view method) const {
    return std::find(fail_methods.begin(), fail_methods.end(), method) != fail_methods.end();
}

bool Scenario::never_answers(std::string_view method) const {
    return std::find(never_answer.begin(), never_answer.end(), method) != never_answer.end();
}

namespace {

Error member_error(std::string_view name, std::string_view expected) {
    return Error::message("scenario member \"" + std::string(name) + "\" must be " + std::string(expected));
}

// Maps true to a switch that always fires, false to a default-built one and a count n to n
// firings. Negative numbers, fractions and texts are refused.
Result<Switch, Error> read_switch(std::string_view name, const json::value& value) {
    if (value.is_bool()) return value.get_bool() ? Switch::always() : Switch();
    if (value.is_uint64()) return Switch::times(value.get_uint64());
    // The JSON parser stores an integer that fits as int64 and only a larger one as uint64, so an
    // ordinary count such as 3 takes this branch. The sign check must come before the cast, which
    // would turn -1 into a huge count.
    if (value.is_int64() && value.get_int64() >= 0) return Switch::times(static_cast<std::uint64_t>(value.get_int64()));
    return Err(member_error(name, "true, false or a count"));
}

// Accepts both integer kinds of the parser, as read_switch does. Upper bounds are left to the
// callers; a number written 2.0 is a double and is refused.
Result<std::uint64_t, Error> read_count(std::string_view name, const json::value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return Err(member_error(name, "a non-negative integer"));
}

// One item that is not a text refuses the whole list. An empty list is accepted, and the names are
// not compared with the methods that exist.
Result<std::vector<std::string>, Error> read_names(std::string_view name, const json::value& value) {
    if (!value.is_array()) return Err(member_error(name, "a list of method names"));
    std::vector<std::string> names;
    for (const auto& item : value.get_array()) {
        if (!item.is_string()) return Err(member_error(name, "a list of method names"));
        names.emplace_back(item.get_string());
    }
    return names;
}

// True for an empty object as well, so empty "headers" are accepted.
bool all_strings(const json::object& object) {
    return std::all_of(object.begin(), object.end(), [](const auto& member) { return member.value().is_string(); });
}

// Each of the three members is optional, so {} gives a script with nothing set. Any other member
// is an error, as at the top level.
Result<Scenario::EgressScript, Error> read_egress(const json::value& value) {
    constexpr std::string_view name = "egressPlan";
    if (!value.is_object()) return Err(member_error(name, "an object"));
    Scenario::EgressScript script;
    for (const auto& member : value.get_object()) {
        const json::value& part = member.value();
        if (member.key() == "proxy") {
            // The order matters: get_object may be used only once is_object has held. The object
            // is then kept as written.
            if (!part.is_object() || !part.get_object().contains("url") || !all_strings(part.get_object())) {
                return Err(member_error(name, "an object whose \"proxy\" holds a \"url\" text and an optional \"noProxy\" text"));
            }
            script.proxy = part.get_object();
        } else if (member.key() == "plugin") {
            const json::object* plugin = part.if_object();
            // Gives nullptr when "plugin" is not an object, when the key is absent and when its
            // value is not a text, so the single check below covers all three.
            const auto text = [&](std::string_view key) -> const json::string* {
                const json::value* found = plugin == nullptr ? nullptr : plugin->if_contains(key);
                return found == nullptr ? nullptr : found->if_string();
            };
            const json::value* headers = plugin == nullptr ? nullptr : plugin->if_contains("headers");
            // Must stay ahead of the assignment below, which dereferences both texts. Absent
            // headers are fine and become an empty object there.
            if (text("id") == nullptr || text("base") == nullptr ||
                (headers != nullptr && (!headers->is_object() || !all_strings(headers->get_object())))) {
                return Err(member_error(name, "an object whose \"plugin\" holds \"id\" and \"base\" texts and optional text \"headers\""));
            }
            script.plugin = Scenario::EgressPlugin{.id = std::string(*text("id")),
                                                   .base = std::string(*text("base")),
                                                   .headers = headers == nullptr ? json::object() : headers->get_object()};
        } else if (member.key() == "error") {
            if (!part.is_string()) return Err(member_error(name, "an object whose \"error\" is a text"));
            script.error = std::string(part.get_string());
        } else {
            return Err(Error::message("unknown member \"" + std::string(member.key()) + "\" of scenario member \"egressPlan\""));
        }
    }
    return script;
}

}  // namespace

Result<Scenario, Error> parse_scenario(std::string_view text) {
    boost::system::error_code ec;
    // The overload with an error code reports bad JSON through `ec` instead of throwing, so it can
    // be returned as an Error like the other failures.
    const json::value root = json::parse(text, ec);
    if (ec) return Err(Error::message("scenario is not JSON: " + ec.message()));
    if (!root.is_object()) return Err(Error::message("scenario must be a JSON object"));

    Scenario scenario;
    // The first bad member ends the reading, and the half-filled scenario is dropped with it.
    for (const auto& member : root.get_object()) {
        const std::string_view name = member.key();
        const json::value& value = member.value();
        // Writes to the target only after a good read; its failure goes to `outcome` and is
        // returned at the end of the loop body.
        const auto set_switch = [&](Switch& target) -> Result<void, Error> {
            auto read = read_switch(name, value);
            if (!read) return Err(std::move(read).error());
            target = read.value();
            return {};
        };
        const auto set_millis = [&](std::chrono::milliseconds& target) -> Result<void, Error> {
            auto read = read_count(name, value);
            if (!read) return Err(std::move(read).error());
            // Longer times are cut to 86400000 ms, which is 24 hours, without an error: 100000000
            // becomes 86400000. Taking the minimum before the cast also keeps the value within the
            // signed type.
            target = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*read, 86'400'000)));
            return {};
        };

        // Starts as success. Branches that use set_switch or set_millis store their result here,
        // while the others return their own errors directly.
        Result<void, Error> outcome{};
        if (name == "refuseUpgrade") {
            outcome = set_switch(scenario.refuse_upgrade);
        } else if (name == "challengeNotFound") {
            outcome = set_switch(scenario.challenge_not_found);
        } else if (name == "wrongServerProof") {
            outcome = set_switch(scenario.wrong_server_proof);
        } else if (name == "dropLink") {
            outcome = set_switch(scenario.drop_link);
        } else if (name == "skipSequence") {
            outcome = set_switch(scenario.skip_sequence);
        } else if (name == "changeEpoch") {
            outcome = set_switch(scenario.change_epoch);
        } else if (name == "stallCursors") {
            outcome = set_switch(scenario.stall_cursors);
        } else if (name == "quotedCursors") {
            outcome = set_switch(scenario.quoted_cursors);
        } else if (name == "retryableHelloRefusal") {
            outcome = set_switch(scenario.retryable_hello_refusal);
        } else if (name == "binaryFrameAfterCall") {
            outcome = set_switch(scenario.binary_frame_after_call);
        } else if (name == "foreignNotificationAfterCall") {
            outcome = set_switch(scenario.foreign_notification_after_call);
        } else if (name == "stopReadingAfterCall") {
            outcome = set_switch(scenario.stop_reading_after_call);
        } else if (name == "seedTasks") {
            auto read = read_count(name, value);
            // `*read` is looked at only when the read succeeded. A wrong type and a count out of
            // range give the same message, which states the limit; the counts below work the same
            // way.
            if (!read || *read > 10'000'000) return Err(member_error(name, "a count of at most 10000000"));
            scenario.seed_tasks = *read;
        } else if (name == "stallsPerTick") {
            auto read = read_count(name, value);
            if (!read || *read > 100'000) return Err(member_error(name, "a count of at most 100000"));
            scenario.stalls_per_tick = static_cast<std::uint32_t>(*read);
        } else if (name == "progressRounds") {
            auto read = read_count(name, value);
            // Zero is refused here, as it is for "tickMs", "transferLimit" and "eventCapacity"
            // below, while "seedTasks" and "stallsPerTick" accept it.
            if (!read || *read < 1 || *read > 1000) return Err(member_error(name, "a count from 1 to 1000"));
            scenario.progress_rounds = static_cast<std::uint32_t>(*read);
        } else if (name == "tickMs") {
            auto read = read_count(name, value);
            // Out of range is an error here, not cut down as in set_millis: 60001 fails the start.
            if (!read || *read < 1 || *read > 60'000) return Err(member_error(name, "a count from 1 to 60000"));
            scenario.tick_interval = std::chrono::milliseconds(static_cast<std::int64_t>(*read));
        } else if (name == "transferLimit") {
            auto read = read_count(name, value);
            if (!read || *read < 1 || *read > 100'000) return Err(member_error(name, "a count from 1 to 100000"));
            scenario.transfer_limit = static_cast<std::uint32_t>(*read);
        } else if (name == "eventCapacity") {
            auto read = read_count(name, value);
            if (!read || *read < 1 || *read > 4'194'304) return Err(member_error(name, "a count from 1 to 4194304"));
            scenario.event_capacity = static_cast<std::size_t>(*read);
        } else if (name == "noPlugins") {
            // Takes a plain boolean only; a count, which the switches accept, is refused.
            if (!value.is_bool()) return Err(member_error(name, "a boolean"));
            scenario.no_plugins = value.get_bool();
        } else if (name == "httpCredential") {
            if (!value.is_string() || value.get_string().empty()) return Err(member_error(name, "a non-empty string"));
            scenario.http_credential = std::string(value.get_string());
        } else if (name == "reportLoad") {
            if (!value.is_bool()) return Err(member_error(name, "a boolean"));
            scenario.report_load = value.get_bool();
        } else if (name == "dropLinkAfterMs") {
            outcome = set_millis(scenario.drop_link_after);
        } else if (name == "answerDelayMs") {
            // Also turns "delayMethods" on: while this delay is zero, delays() answers false for
            // every method, listed or not.
            outcome = set_millis(scenario.answer_delay);
        } else if (name == "transferMs") {
            outcome = set_millis(scenario.transfer_time);
        } else if (name == "protocolVersion") {
            auto read = read_count(name, value);
            // The bound keeps the cast below from wrapping: 4294967296 would otherwise become
            // version 0.
            if (!read || *read > 0xFFFFFFFFu) return Err(member_error(name, "an unsigned 32-bit integer"));
            scenario.protocol_version = static_cast<std::uint32_t>(*read);
        } else if (name == "failMethods") {
            auto read = read_names(name, value);
            if (!read) return Err(std::move(read).error());
            scenario.fail_methods = std::move(read).value();
        } else if (name == "delayMethods" || name == "neverAnswer") {
            // The two lists are read alike, and the name then picks the target. Neither is checked
            // against the other, so a method may stand in both.
            auto read = read_names(name, value);
            if (!read) return Err(std::move(read).error());
            (name == "delayMethods" ? scenario.delay_methods : scenario.never_answer) = std::move(read).value();
        } else if (name == "exitAtOnce") {
            // true means exit status 1, and false leaves the member untouched. The number 0 is
            // different from false: it is stored as a status.
            if (value.is_bool()) {
                if (value.get_bool()) scenario.exit_at_once = 1;
            } else if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= 255) {
                scenario.exit_at_once = static_cast<int>(value.get_int64());
            } else {
                return Err(member_error(name, "true, false or an exit status from 0 to 255"));
            }
        } else if (name == "gatewayExport" || name == "linkExport") {
            // Only the outer type is checked; the object is kept as written, whatever it contains.
            if (!value.is_object()) return Err(member_error(name, "an object"));
            (name == "gatewayExport" ? scenario.gateway_export : scenario.link_export) = value;
        } else if (name == "webhookTestError" || name == "proxyTestError") {
            if (!value.is_string() || value.get_string().empty()) return Err(member_error(name, "a non-empty text"));
            (name == "webhookTestError" ? scenario.webhook_test_error : scenario.proxy_test_error) =
                std::string(value.get_string());
        } else if (name == "refuseSaveDir" || name == "unavailableSaveDir") {
            if (!value.is_string() || value.get_string().empty()) return Err(member_error(name, "a non-empty text"));
            (name == "refuseSaveDir" ? scenario.refuse_save_dir : scenario.unavailable_save_dir) =
                std::string(value.get_string());
        } else if (name == "cdnLease") {
            // Each step passes nullptr on, so a value that is not an object ends in the same
            // refusal as a missing member.
            const auto* object = value.if_object();
            const auto* batch = object ? object->if_contains("batchId") : nullptr;
            const auto* samples = object ? object->if_contains("samples") : nullptr;
            // "samples" may be a list or a count; the items of a list are not examined. The whole
            // value is stored, extra members included.
            if (batch == nullptr || !batch->is_string() || samples == nullptr ||
                !(samples->is_array() || read_count(name, *samples))) {
                return Err(member_error(name, "an object {batchId, samples}"));
            }
            scenario.cdn_lease = value;
        } else if (name == "noticeBurst") {
            const auto* object = value.if_object();
            if (object == nullptr) return Err(member_error(name, "an object {repeat, queueStarted}"));
            Scenario::NoticeBurst burst;
            for (const auto& [key, count] : *object) {
                auto read = read_count(name, count);
                // Both keys are optional and each is limited to 100000. A key left out keeps the
                // default of NoticeBurst, and {} still sets a burst.
                if (!read || *read > 100'000 || (key != "repeat" && key != "queueStarted")) {
                    return Err(member_error(name, "an object {repeat, queueStarted} of counts"));
                }
                (key == "repeat" ? burst.repeat : burst.queue_started) = *read;
            }
            scenario.notice_burst = burst;
        } else if (name == "configConflicts") {
            outcome = set_switch(scenario.config_conflicts);
        } else if (name == "egressPlan") {
            auto read = read_egress(value);
            if (!read) return Err(std::move(read).error());
            scenario.egress = std::move(read).value();
        } else {
            // Names are compared exactly, so "droplink" ends here although "dropLink" is known.
            return Err(Error::message("unknown scenario member \"" + std::string(name) + "\""));
        }
        // The one place where failures from set_switch and set_millis leave the loop; without it a
        // bad switch value would be ignored.
        if (!outcome) return Err(std::move(outcome).error());
    }
    return scenario;
}

Result<Scenario, Error> load_scenario(const std::filesystem::path& path) {
    // Binary mode hands the bytes to the parser unchanged, with no line end translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err(Error::message("could not read the scenario file " + path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file arrives here as an empty text, which is refused as not being JSON.
    auto scenario = parse_scenario(text.str());
    // Adds the path, because the errors of parse_scenario know only the text and not where it came
    // from.
    if (!scenario) return Err(scenario.error().context("scenario file " + path.string()));
    return scenario;
}

}  // namespace quorvale::vezazazoz
