// deployment.cpp: the update site of this build.
//
// Builds with test hooks (every build type but Release) let whole-process tests put local stand-in
// sites and a marker file of their own in place of the built-in ones; our test machines are
// containers themselves. A Release build has no such switch.
#include "update/deployment.hpp"

#include <cstdlib>
#include <sstream>

#include "platform/machine.hpp"

namespace quorvale::agent::update {

namespace {
// The product's main site first, the maker's mirror second.
constexpr std::string_view kMainSite = "https://quorvale.app";
constexpr std::string_view kMirrorSite = "https://updates.vorn.dev";
constexpr std::string_view kChangelogPage = "https://quorvale.app/changelog";
// The maker's domain, the product's web domain, and the release host's main and raw-content domains.
constexpr std::string_view kDownloadDomains[] = {"vorn.dev", "quorvale.app", "github.com",
                                                 "githubusercontent.com"};
}  // namespace

std::vector<std::string> normalized_sites(std::vector<std::string> sites) {
    for (auto& site : sites) {
        while (!site.empty() && site.back() == '/') site.pop_back();
    }
    return sites;
}

UpdateDeployment update_deployment([[maybe_unused]] const Environment& env) {
    UpdateDeployment deployment{
        .sites = normalized_sites({std::string(kMainSite), std::string(kMirrorSite)}),
        .changelog_page = std::string(kChangelogPage),
        .download_domains = {std::begin(kDownloadDomains), std::end(kDownloadDomains)},
        .container_marker = std::filesystem::path(platform::kContainerMarker),
    };
#ifdef QUORVALE_TEST_HOOKS
    if (auto listed = env.get("QUORVALE_TEST_UPDATE_SITES"); listed && !listed->empty()) {
        std::vector<std::string> sites;
        std::istringstream words(*listed);
        for (std::string base; words >> base;) sites.push_back(base);
        deployment.sites = normalized_sites(std::move(sites));
        deployment.changelog_page = deployment.sites.empty() ? std::string() : deployment.sites.front() + "/changelog";
        deployment.download_domains = {"127.0.0.1", "localhost"};
        deployment.loopback_http = true;
    }
    if (auto marker = env.get("QUORVALE_TEST_CONTAINER_MARKER"); marker && !marker->empty()) {
        deployment.container_marker = *marker;
    }
#endif
    return deployment;
}

std::optional<std::size_t> swap_kill_after() {
#ifdef QUORVALE_TEST_HOOKS
    const char* value = std::getenv("QUORVALE_TEST_SWAP_KILL_AFTER");
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long renames = std::strtoull(value, &end, 10);
    if (*end != '\0') return std::nullopt;
    return static_cast<std::size_t>(renames);
#else
    return std::nullopt;
#endif
}

std::chrono::milliseconds start_confirm_limit() {
#ifdef QUORVALE_TEST_HOOKS
    if (const char* value = std::getenv("QUORVALE_TEST_START_CONFIRM_MS"); value != nullptr && *value != '\0') {
        char* end = nullptr;
        const unsigned long long ms = std::strtoull(value, &end, 10);
        if (*end == '\0') return std::chrono::milliseconds(ms);
    }
#endif
    return std::chrono::seconds(180);
}

}  // namespace quorvale::agent::update
