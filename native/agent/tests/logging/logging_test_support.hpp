// logging_test_support.hpp: scratch folders and a whole-file reader for the logging tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../platform/platform_test_support.hpp"

namespace quorvale::agent::logging::testing {

using platform::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace quorvale::agent::logging::testing
