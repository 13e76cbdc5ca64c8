// zip_library.cpp: libarchive's functions looked up once, in the process's first log export.
#include "server_mode/zip_library.hpp"

#include "platform/shared_library.hpp"

namespace quorvale::agent::server_mode {

namespace {

// The ABI the headers describe (libarchive 3).
constexpr const char* kArchiveSoname = "libarchive.so.13";

// Each pair ties a member to the symbol looked up at run time. The member's type comes from the
// header, but the string is unchecked text: a misspelt or swapped name compiles, so compare both
// halves when adding a function to ZipLibrary.
void bind_zip(platform::FunctionBinder& bind, ZipLibrary& zip) {
    bind(zip.write_new, "archive_write_new")(zip.write_set_format_zip, "archive_write_set_format_zip")(
        zip.write_open_filename, "archive_write_open_filename")(zip.write_header, "archive_write_header")(
        zip.write_data, "archive_write_data")(zip.write_close, "archive_write_close")(zip.write_free, "archive_write_free")(
        zip.error_string, "archive_error_string")(zip.entry_new, "archive_entry_new")(
        zip.entry_set_pathname, "archive_entry_set_pathname")(zip.entry_set_size, "archive_entry_set_size")(
        zip.entry_set_filetype, "archive_entry_set_filetype")(zip.entry_set_perm, "archive_entry_set_perm")(
        zip.entry_free, "archive_entry_free");
}

}  // namespace

Result<const ZipLibrary*, Error> zip_library() {
    // The language runs this initialiser once, even when threads arrive together; the others wait
    // for it. A failed load is stored too, so it is not tried again.
    static const Result<ZipLibrary, Error> loaded = platform::load_functions<ZipLibrary>(kArchiveSoname, &bind_zip);
    return platform::kept_table(loaded);
}

}  // namespace quorvale::agent::server_mode
