// cdn.cpp: each call is noted on standard error, so a test can see what the agent handed over.
#include "vezazazoz/cdn.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <boost/json/serialize.hpp>

namespace quorvale::vezazazoz {

namespace json = boost::json;

namespace {

// One engine per process: the batch's state lives as long as the process.
struct CdnBatch {
    // Held across both the test and the change of the flag, so a peek and an acknowledgement
    // cannot interleave. It is separate from the engine's own mutex.
    std::mutex mutex;
    // Nothing here sets it back to false, so once acknowledged the batch is gone for the rest of
    // the process.
    bool acknowledged = false;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
CdnBatch& batch() {
    static CdnBatch state;
    return state;
}

// The line goes out in one call and is flushed, so it can be read before the caller sends its
// answer.
void note(const std::string& text) {
    const std::string line = "vezazazoz: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The scenario's samples: its array, or that many made-up samples {"seq": i}.
json::array samples_of(const json::value& samples) {
    // A count of 2 gives {"seq":0} and {"seq":1}, and 0 gives an empty array. Anything that is
    // neither an array nor a fitting number makes to_number throw.
    if (samples.is_array()) return samples.as_array();
    json::array made;
    const auto count = samples.to_number<std::uint64_t>();
    for (std::uint64_t i = 0; i < count; ++i) made.push_back(json::object{{"seq", i}});
    return made;
}

}  // namespace

CallResult cdn_config_apply(const json::object& params, Engine&) {
    const auto* values = params.if_contains("values");
    if (values == nullptr || !values->is_object()) {
        return Err(domain_error(protocol::RpcErrorCode::invalid_argument, "values must be an object", std::string("values")));
    }
    // The whole object is checked before anything is noted, so one value that is not a string
    // refuses the call, with its key as the error's field. An empty object passes and answers
    // "applied" 0.
    for (const auto& [key, value] : values->as_object()) {
        if (!value.is_string()) {
            return Err(domain_error(protocol::RpcErrorCode::invalid_argument, "values are texts", std::string(key)));
        }
    }
    note("cdn config apply " + json::serialize(*values));
    return json::value(json::object{{"applied", values->as_object().size()}});
}

CallResult cdn_reports_peek(const json::object&, Engine& engine) {
    const auto& lease = engine.scenario().cdn_lease;
    std::lock_guard lock(batch().mutex);
    // Peeking changes nothing: repeated peeks lend the same batch until it is acknowledged. An
    // empty answer is a null result, not an error.
    if (!lease || batch().acknowledged) {
        note("cdn reports peek: nothing waiting");
        return json::value(nullptr);
    }
    const auto& object = lease->as_object();
    json::array samples = samples_of(object.at("samples"));
    note("cdn reports peek: " + std::string(object.at("batchId").as_string()) + " with " + std::to_string(samples.size()) +
         " samples");
    return json::value(json::object{{"batchId", object.at("batchId")}, {"samples", std::move(samples)}});
}

CallResult cdn_reports_ack(const json::object& params, Engine& engine) {
    const auto* id = params.if_contains("batchId");
    if (id == nullptr || !id->is_string()) {
        return Err(domain_error(protocol::RpcErrorCode::invalid_argument, "batchId must be a text", std::string("batchId")));
    }
    const auto& lease = engine.scenario().cdn_lease;
    std::lock_guard lock(batch().mutex);
    // The missing lease must be tested first, since the last test dereferences it. A second
    // acknowledgement of the same id answers not_found, just as an unknown id does.
    if (!lease || batch().acknowledged || lease->as_object().at("batchId") != *id) {
        return Err(domain_error(protocol::RpcErrorCode::not_found, "no such CDN batch", std::string("batchId")));
    }
    batch().acknowledged = true;
    note("cdn reports ack " + std::string(id->as_string()));
    return json::value(json::object{{"ok", true}});
}

}  // namespace quorvale::vezazazoz
