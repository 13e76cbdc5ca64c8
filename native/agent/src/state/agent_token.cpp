// agent_token.cpp: the token local clients present to the agent, kept in `agent.token`.
// The temporary file is created 0600 from the first byte and removed when any step fails, so the
// token is never readable by others and no stray copy is left behind.
#include "state/agent_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.hpp"
#include "base/text.hpp"
#include "state/paths.hpp"
#include "state/atomic_file.hpp"
#include "state/full_sync.hpp"

namespace quorvale::agent::state::agent_token {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

// Keeps the first failure in `result`: each later step runs only while it is ok, and all paths
// after the open meet at the close and the unlink, so neither the descriptor nor the temporary
// file outlives a failed write.
Result<void, std::error_code> write_token_file(const std::filesystem::path& temp, const std::filesystem::path& target,
                                               const std::string& token) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Returns without the unlink, since O_EXCL fails on a name that already exists and this call
    // has then created nothing.
    if (fd < 0) return Err(last_error());
    const std::string content = token + "\n";
    std::string_view rest = content;
    Result<void, std::error_code> result;
    while (!rest.empty() && result.ok()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = Err(last_error());
        } else {
            // A write may take only part of the text: if 40 of the 65 bytes go out, the loop goes
            // round again with the last 25.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (result.ok()) result = full_sync(fd);
    // Closes even after a failed write or flush, but its own error counts only when no earlier one
    // is held.
    if (::close(fd) != 0 && result.ok()) result = Err(last_error());
    if (result.ok() && ::chmod(temp.c_str(), 0600) != 0) result = Err(last_error());
    if (result.ok() && ::rename(temp.c_str(), target.c_str()) != 0) result = Err(last_error());
    if (!result.ok()) ::unlink(temp.c_str());
    return result;
}

}  // namespace

std::filesystem::path token_path(const std::filesystem::path& agent_data_dir, const Environment& env) {
    if (auto configured = env.get(kTokenFileVariable)) return std::filesystem::path(*configured);
    return agent_data_dir / state::paths::kTokenFile;
}

std::filesystem::path temp_path(const std::filesystem::path& token_path) {
    std::string name = token_path.filename().string();
    // A path ending in a slash has an empty file name, and the default name then stands in for it,
    // as it does for a name that is not UTF-8.
    if (name.empty() || !text::is_valid_utf8(name)) name = std::string(state::paths::kTokenFile);
    return token_path.parent_path() / ("." + name + "." + Uuid::new_v4().hyphenated() + ".tmp");
}

std::string generate() {
    return Uuid::new_v4().simple() + Uuid::new_v4().simple();
}

Result<std::string, Error> load_or_create(const std::filesystem::path& agent_data_dir, const Environment& env) {
    const bool configured = env.get(kTokenFileVariable).has_value();
    const std::filesystem::path path = token_path(agent_data_dir, env);

    // A failed read is not reported: it leads to a new token just as a missing file does, and an
    // error comes back only if creating that one fails too.
    if (auto existing = atomic_file::read_optional(path); existing.ok() && existing->has_value()) {
        const std::string& text = **existing;
        if (text::is_valid_utf8(text)) {
            const std::string_view trimmed = text::trim_white_space(text);
            // The view points into `existing`, so the text is copied out before that goes out of
            // scope.
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }

    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : agent_data_dir;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Err(Error::system(ec));
    // Reached only when a new token is needed. A folder chosen through the variable keeps its
    // mode; the default one is closed to other users before the token is put in it.
    if (!configured && ::chmod(folder.c_str(), 0700) != 0) return Err(Error::system(last_error()));

    const std::string token = generate();
    if (auto written = write_token_file(temp_path(path), path, token); !written.ok()) {
        return Err(Error::system(written.error()));
    }
    return token;
}

}  // namespace quorvale::agent::state::agent_token
