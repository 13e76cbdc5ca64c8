// paths.cpp: where the agent and the engine keep their files.
// Environment values are taken byte for byte: no trimming, no "~" expansion, no absolutising.
#include "state/paths.hpp"

#include "base/places.hpp"

namespace quorvale::agent::state::paths {

namespace {

std::optional<std::string> home_dir(const Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return home;
    return env.passwd_home();
}

}  // namespace

Result<std::filesystem::path, Error> agent_data_dir(const Environment& env) {
    if (auto dir = env.get("QUORVALE_AGENT_DATA_DIR")) return std::filesystem::path(*dir);
    if (auto dir = env.get("QUORVALE_DATA_DIR")) return std::filesystem::path(*dir) / "agent";
    auto home = home_dir(env);
    if (!home) return Err(Error::message(std::string(kUnresolvableText)));
    return places::application_folder(*home, env, std::filesystem::path(kApplicationFolder) / "agent");
}

std::filesystem::path default_engine_data_dir(const Environment& env) {
    const std::string home = env.get("HOME").value_or(".");
    return places::application_folder(home, env, "quorvale");
}

}  // namespace quorvale::agent::state::paths
