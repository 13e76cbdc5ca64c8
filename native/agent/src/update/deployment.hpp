// deployment.hpp: where this build finds its update site: the two bases, the product's changelog
// page, the domains a package may be downloaded from, and the file that marks a container.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"

namespace quorvale::agent::update {

struct UpdateDeployment {
    std::vector<std::string> sites;             // in order of preference, without trailing "/"
    std::string changelog_page;                 // shown before the first check
    std::vector<std::string> download_domains;  // a package address must be on one of them
    std::filesystem::path container_marker;
    // Plain http is accepted for package addresses on a loopback host (test sites only).
    bool loopback_http = false;
};

// The built-in deployment; a build with test hooks takes QUORVALE_TEST_UPDATE_SITES (bases
// separated by blanks, served on loopback) and QUORVALE_TEST_CONTAINER_MARKER from `env`.
UpdateDeployment update_deployment(const Environment& env);

// Test seam of builds with hooks: after how many renames an executable swap kills its own process
// (QUORVALE_TEST_SWAP_KILL_AFTER, 0: right after its journal is written), so a whole-process test
// can stop a swap half-way as a power cut or kill -9 would. Never in other builds.
std::optional<std::size_t> swap_kill_after();

// How long an updated program has to confirm its first start: 180 s; a build with hooks takes
// QUORVALE_TEST_START_CONFIRM_MS (milliseconds) so that a test need not wait that long.
std::chrono::milliseconds start_confirm_limit();

// The bases with every trailing "/" removed.
std::vector<std::string> normalized_sites(std::vector<std::string> sites);

}  // namespace quorvale::agent::update
