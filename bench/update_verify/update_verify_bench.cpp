// update_verify_bench.cpp: wall time of the package verification of a 200 MB file against
// `sha256sum` on the same file, best of ROUNDS each, alternating so both see the same page cache.
// The aim: the verification at least 0.9 times as fast as sha256sum.
// Environment: ROUNDS (5), SIZE_MB (200), SHA256SUM (sha256sum).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "async/runtime.hpp"
#include "update/download.hpp"

using namespace quorvale;
namespace fs = std::filesystem;

namespace {

// An unset variable gives `fallback`. A set one is read as a decimal number, and strtoull gives 0
// when the text starts with no digits.
std::size_t env_number(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// The steady clock keeps a change of the system time during a round out of the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The digest sha256sum prints, and its wall time.
std::pair<std::string, double> run_sha256sum(const std::string& program, const fs::path& file) {
    // The clock starts before popen, so the time includes starting the shell and the program, not
    // the hashing alone.
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(fmt::format("{} '{}'", program, file.string()).c_str(), "r");
    char buffer[256] = {};
    std::string out;
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // pclose waits for the program to exit, so the time below covers its whole run.
    if (pipe) ::pclose(pipe);
    // A SHA-256 digest is 64 hex digits and stands first on the line, before the file name. When
    // nothing could be read this is the empty string.
    return {out.substr(0, 64), seconds_since(start)};
}

}  // namespace

int main() {
    const std::size_t rounds = env_number("ROUNDS", 5);
    const std::size_t size_mb = env_number("SIZE_MB", 200);
    const std::string sha256sum = std::getenv("SHA256SUM") ? std::getenv("SHA256SUM") : "sha256sum";
    // The process id in the name keeps two runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / fmt::format("quorvale-verify-bench-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "package.tar.gz";
    {
        // The stream lives in its own block: its destructor writes out the last buffered bytes
        // before anything hashes the file.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        // The starting state must not be zero, since shifts and xors of zero stay zero. Being
        // fixed, it gives the same file content in every run.
        std::uint64_t state = 88172645463325252ull;
        for (std::size_t mb = 0; mb < size_mb; ++mb) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                std::memcpy(&block[i], &state, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto runtime = async::Runtime::create().value();
    // This run supplies the digest that verify_file must find, and reads the file once before the
    // measured rounds. Its time is dropped.
    const auto [reference, warm] = run_sha256sum(sha256sum, file);
    (void)warm;
    // The size is in bytes and must equal what was written above: 200 MB is 200 << 20 =
    // 209,715,200.
    const agent::update::UpdateCandidate candidate{.version = "0.7.0", .tag = "v0.7.0", .asset_name = "package.tar.gz",
                                                   .sha256 = reference, .size = size_mb << 20};
    double best_ours = 1e9;
    double best_theirs = 1e9;
    for (std::size_t round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        auto verified = runtime->block_on(agent::update::download::verify_file(file, candidate));
        const double ours = seconds_since(start);
        // Two results are nested here: the outer one says whether the task ran, the inner one
        // whether the file matched the candidate.
        if (!verified.ok() || !verified.value().ok()) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        best_ours = std::min(best_ours, ours);
        best_theirs = std::min(best_theirs, run_sha256sum(sha256sum, file).second);
    }
    const double mb = static_cast<double>(size_mb);
    std::printf("verify_file   %zu MB  best %.3f s  %.0f MB/s\n", size_mb, best_ours, mb / best_ours);
    std::printf("sha256sum     %zu MB  best %.3f s  %.0f MB/s\n", size_mb, best_theirs, mb / best_theirs);
    // Speed is the inverse of time, so their time goes on top: 0.20 s for sha256sum against 0.16 s
    // for verify_file prints 1.25x.
    std::printf("speed relative to sha256sum: %.2fx (aim: at least 0.90x)\n", best_theirs / best_ours);
    fs::remove_all(dir);
    return 0;
}
