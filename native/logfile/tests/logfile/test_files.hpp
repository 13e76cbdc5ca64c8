// test_files.hpp: the scratch folders and file helpers of the log-file tests.
#pragma once

#include "base/testing/temp_files.hpp"
