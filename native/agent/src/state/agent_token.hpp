// agent_token.hpp: the token local clients present to the agent, kept in `agent.token`.
// A file holding only white space (or nothing readable) is replaced by a fresh token, so an empty
// token can never be the one that authenticates. Blocking: run on the blocking pool.
#pragma once

#include <filesystem>
#include <string>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::state::agent_token {

inline constexpr std::string_view kTokenFileVariable = "QUORVALE_AGENT_TOKEN_FILE";

// The token file: QUORVALE_AGENT_TOKEN_FILE verbatim when set, else agent.token in the data directory.
std::filesystem::path token_path(const std::filesystem::path& agent_data_dir, const Environment& env);

// "." + the token file's name + "." + uuid + ".tmp", beside the token file.
std::filesystem::path temp_path(const std::filesystem::path& token_path);

// 64 lower-case hexadecimal characters from two random UUIDs.
std::string generate();

// The token without its line feed; a new one is written when the file has none. The error is the
// I/O failure of writing it, which ends the start.
[[nodiscard]] Result<std::string, Error> load_or_create(const std::filesystem::path& agent_data_dir,
                                                        const Environment& env = process_environment());

}  // namespace quorvale::agent::state::agent_token
