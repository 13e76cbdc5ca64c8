// zip_library.hpp: the functions of libarchive the log export calls, loaded with it on first use.
// libarchive brings libxml2 and ICU with it, about a megabyte resident in every agent; only the
// log export of server mode writes an archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"
#include "base/result.hpp"

namespace quorvale::agent::server_mode {

struct ZipLibrary {
    decltype(&::archive_write_new) write_new = nullptr;
    decltype(&::archive_write_set_format_zip) write_set_format_zip = nullptr;
    decltype(&::archive_write_open_filename) write_open_filename = nullptr;
    decltype(&::archive_write_header) write_header = nullptr;
    decltype(&::archive_write_data) write_data = nullptr;
    decltype(&::archive_write_close) write_close = nullptr;
    decltype(&::archive_write_free) write_free = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_new) entry_new = nullptr;
    decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
    decltype(&::archive_entry_set_size) entry_set_size = nullptr;
    decltype(&::archive_entry_set_filetype) entry_set_filetype = nullptr;
    decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
    decltype(&::archive_entry_free) entry_free = nullptr;
};

// Loads libarchive on the first call; later calls return the same table, or the same error when
// the library could not be loaded. Safe from any thread.
Result<const ZipLibrary*, Error> zip_library();

}  // namespace quorvale::agent::server_mode
