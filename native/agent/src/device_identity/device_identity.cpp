// device_identity.cpp: legacy identity sources and host-name candidates.
// Child processes are found on PATH; one that cannot start or is late counts as no answer.
#include "device_identity/device_identity.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "async/blocking.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/process_wait.hpp"
#include "state/atomic_file.hpp"
#include "supervisor/supervisor.hpp"

namespace quorvale::agent::device_identity {

namespace json = boost::json;

namespace {

// Looks for a device identity left by an earlier installation and asks system tools for values.
// find_legacy_identity tries the settings file first and, when allowed, the user defaults; both
// sources pass through accept_legacy_identity, which decides whether the id is usable. Child
// processes are built by the supervisor and limited by kCommandLimit. A missing source, a failed
// command and an unusable value all come back as an empty optional, so callers cannot tell them
// apart.
constexpr log::Logger kIdentityLog("quorvale_agent::device_identity");

// True for an empty text as well; the caller checks the length first. The cast is needed because
// isxdigit is undefined for negative values.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The groups are 8-4-4-4-12 digits, which puts the dashes at 8, 13, 18 and 23.
bool is_hyphenated(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both faults: a dash missing from its place and a dash anywhere
        // else.
        if (dash_place != (text[i] == '-')) return false;
        if (!dash_place && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Runs the program on the calling thread and waits for it, unlike read_legacy_default, which
// suspends. A non-zero exit or output of nothing but white space gives no value.
std::optional<std::string> run_trimmed(const std::string& program, std::vector<std::string> args,
                                       platform::ProcessRunner& runner, const Environment& env) {
    auto command = supervisor::build_command(program, std::move(args), env);
    if (!command) return std::nullopt;
    command->standard_input = platform::Stdio::null();
    command->standard_output = platform::Stdio::capture();
    command->standard_error = platform::Stdio::null();
    auto output = runner.run(*command, std::chrono::duration_cast<std::chrono::milliseconds>(kCommandLimit));
    if (!output.ok() || !output.value().status.success()) return std::nullopt;
    // A system tool's output is any bytes; it is repaired before it can reach the state file.
    const std::string repaired = text::to_valid_utf8(output.value().standard_output);
    // A view into the repaired text, hence the copy on return. "Studio\n" comes back as "Studio".
    const std::string_view trimmed = text::trim_white_space(repaired);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> string_member(const json::object& object, std::string_view key) {
    const std::string prefixed = std::string(kLegacyKeyPrefix) + std::string(key);
    const json::value* value = object.if_contains(prefixed);
    // The bare key is tried only when the prefixed one is absent. A prefixed member that is not a
    // string gives nothing, even if the bare key holds a usable one.
    if (value == nullptr) value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

}  // namespace

// Each accepted form has its own length: 32 bare digits, 36 with dashes, 38 in braces, and 45 with
// the nine characters of the prefix.
bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) return all_hex(text);
    if (is_hyphenated(text)) return true;
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated(text.substr(1, 36));
    // Compared in lower case, which is why accept_legacy_identity lowers the id before it asks.
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
        return is_hyphenated(text.substr(kUrn.size()));
    }
    return false;
}

std::optional<state::LegacyIdentity> accept_legacy_identity(std::optional<std::string> id,
                                                            std::optional<std::string> name) {
    // A name alone is no identity; an id without a name is.
    if (!id) return std::nullopt;
    std::string lowered = text::to_ascii_lower(text::trim_white_space(*id));
    if (!is_uuid_text(lowered)) return std::nullopt;
    // The id keeps the form it was found in: it is trimmed and lower-cased, but braces or a prefix
    // are not taken off.
    state::LegacyIdentity identity{.device_id = std::move(lowered), .device_name = std::nullopt};
    if (name) identity.device_name = state::clean_device_name(*name);
    return identity;
}

std::optional<state::LegacyIdentity> read_legacy_settings(const std::filesystem::path& engine_data_dir) {
    auto bytes = state::atomic_file::read_optional(engine_data_dir / kLegacySettingsFile);
    // Two different cases end here: the read failed, or it succeeded and there was no content to
    // return.
    if (!bytes.ok() || !bytes.value()) return std::nullopt;
    // With an error code given, malformed JSON is reported through it instead of being thrown.
    boost::system::error_code ec;
    json::value parsed = json::parse(*bytes.value(), ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const auto& object = parsed.as_object();
    return accept_legacy_identity(string_member(object, kLegacyIdKey), string_member(object, kLegacyNameKey));
}

// The key is taken by value because a coroutine may outlive its caller's temporaries. The runner
// and the environment are references and must stay alive until it finishes.
boost::asio::awaitable<std::optional<std::string>> read_legacy_default(std::string key,
                                                                      platform::ProcessRunner& runner,
                                                                      const Environment& env) {
    // Only the prefixed key is asked for here, with no second try under the bare one.
    auto command = supervisor::build_command(
        "defaults", {"read", std::string(kLegacyDefaultsDomain), std::string(kLegacyKeyPrefix) + key}, env);
    if (!command) co_return std::nullopt;
    command->standard_output = platform::Stdio::capture();
    command->standard_error = platform::Stdio::capture();
    platform::ProcessCommand ready = std::move(*command);
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kCommandLimit);
    auto output = co_await platform::run_until_deadline(runner, std::move(ready), kLimit);
    if (!output.ok() || !output.value().status.success()) co_return std::nullopt;
    const std::string& printed = output.value().standard_output;
    // Bytes that are not UTF-8 count as no answer; run_trimmed repairs them instead.
    if (!text::is_valid_utf8(printed)) co_return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(printed);
    if (trimmed.empty()) co_return std::nullopt;
    co_return std::string(trimmed);
}

void log_legacy_lookup(const std::filesystem::path& source) {
    kIdentityLog.info("found Flutter-era cloud device identity", {{"source", source.string()}});
}

void log_legacy_found() { kIdentityLog.info("found Flutter-era cloud device identity in NSUserDefaults"); }

boost::asio::awaitable<std::optional<state::LegacyIdentity>> find_legacy_identity(
    std::filesystem::path engine_data_dir, bool read_defaults, platform::ProcessRunner& runner, const Environment& env) {
    // The job gets its own copy of the path, since the log line below still needs the original.
    auto settings_job = [engine_data_dir] { return read_legacy_settings(engine_data_dir); };
    auto found = co_await async::run_blocking(std::move(settings_job));
    // The file wins: once it yields an identity, no child process is started.
    if (found) {
        log_legacy_lookup(engine_data_dir / kLegacySettingsFile);
        co_return found;
    }
    if (!read_defaults) co_return std::nullopt;
    std::string id_key(kLegacyIdKey);
    auto id = co_await read_legacy_default(std::move(id_key), runner, env);
    std::string name_key(kLegacyNameKey);
    // Runs after the id lookup has ended and whatever it gave, so the two waits add up, each with
    // its own limit.
    auto name = co_await read_legacy_default(std::move(name_key), runner, env);
    auto accepted = accept_legacy_identity(std::move(id), std::move(name));
    // Logged only once the id has passed the check, not when the defaults merely held something.
    if (accepted) log_legacy_found();
    co_return accepted;
}

// May block for up to kCommandLimit, so it should not be called where a task must keep running.
// The name is passed as an argument of its own, so a space in it does not split it.
std::optional<std::string> read_scutil_name(std::string_view name, platform::ProcessRunner& runner,
                                            const Environment& env) {
    return run_trimmed("scutil", {"--get", std::string(name)}, runner, env);
}

}  // namespace quorvale::agent::device_identity
