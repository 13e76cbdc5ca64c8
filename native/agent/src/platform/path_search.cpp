// path_search.cpp: the PATH walk behind find_on_path.
#include "platform/path_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quorvale::agent::platform {

namespace {

// Requires a regular file as well as execute permission, because directories usually carry the
// execute bit too. stat follows symbolic links, so a link to a tool counts.
bool is_executable_file(const std::filesystem::path& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const Environment& env, std::string_view program) {
    if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
    const std::string search = env.get("PATH").value_or("");
    for (std::size_t begin = 0; begin <= search.size();) {
        const std::size_t end = std::min(search.find(':', begin), search.size());
        const std::filesystem::path dir(search.substr(begin, end - begin));
        // Moves on before the skip below, so a skipped entry cannot stall the loop. With "/a:/b",
        // begin goes 0, 3, 6 and stops past size 5.
        begin = end + 1;
        if (!dir.is_absolute()) continue;
        std::filesystem::path candidate = dir / program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace quorvale::agent::platform
