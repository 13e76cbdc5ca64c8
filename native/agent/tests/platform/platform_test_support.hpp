// Helpers shared by the platform tests.
#pragma once

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::platform {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

}  // namespace quorvale::agent::platform
