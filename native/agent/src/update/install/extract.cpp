// extract.cpp: reading ZIP and tar.gz packages through libarchive (loaded on first use) and
// writing their entries ourselves.
#include "update/install/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/shared_library.hpp"
#include "update/install/replace.hpp"

namespace quorvale::agent::update::install {

namespace {

namespace fs = std::filesystem;

// Unpacks a downloaded server package into a staging folder and swaps its programs in for the
// running ones. extract_package_task drives it: it picks the ZIP or tar.gz path by file name,
// finds the package root, checks that the programs fit this machine, and calls the swap last, so a
// failure before that leaves the target folder untouched. Both formats pass entry names through
// skip_archive_metadata and write files through write_entry, which charges an ExtractBudget. The
// libarchive functions come from a table loaded once and shared by every open archive.
constexpr const char* kArchiveSoname = "libarchive.so.13";

// The reading half of libarchive.
struct ArchiveReader {
    // Taking the types from the library's header keeps each pointer in step with the function it
    // is bound to.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_support_format_zip_seekable) support_zip = nullptr;
    decltype(&::archive_read_support_format_tar) support_tar = nullptr;
    decltype(&::archive_read_support_filter_gzip) support_gzip = nullptr;
    // The raw format hands out the decompressed stream as one entry, which check_tar_flags needs
    // to see the tar headers themselves.
    decltype(&::archive_read_support_format_raw) support_raw = nullptr;
    decltype(&::archive_read_open_fd) open_fd = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) pathname = nullptr;
    decltype(&::archive_entry_filetype) filetype = nullptr;
    decltype(&::archive_entry_mode) mode = nullptr;
    decltype(&::archive_entry_hardlink) hardlink = nullptr;
    decltype(&::archive_entry_sparse_count) sparse_count = nullptr;
};

void bind_reader(platform::FunctionBinder& bind, ArchiveReader& a) {
    // Each field must be paired with the exported name of the same function.
    bind(a.read_new, "archive_read_new")(a.support_zip, "archive_read_support_format_zip_seekable")(
        a.support_tar, "archive_read_support_format_tar")(a.support_gzip, "archive_read_support_filter_gzip")(
        a.support_raw, "archive_read_support_format_raw")(
        a.open_fd, "archive_read_open_fd")(a.next_header, "archive_read_next_header")(a.read_data, "archive_read_data")(
        a.read_free, "archive_read_free")(a.error_string, "archive_error_string")(a.pathname, "archive_entry_pathname")(
        a.filetype, "archive_entry_filetype")(a.mode, "archive_entry_mode")(a.hardlink, "archive_entry_hardlink")(
        a.sparse_count, "archive_entry_sparse_count");
}

Result<const ArchiveReader*, Error> archive_reader() {
    // The static is set on the first call and kept, so a failed load is also remembered and not
    // tried again. Its lifetime is what lets callers hold on to the returned pointer.
    static const Result<ArchiveReader, Error> loaded = platform::load_functions<ArchiveReader>(kArchiveSoname, &bind_reader);
    return platform::kept_table(loaded);
}

// Call this straight after the failing system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::uint64_t package_size(const fs::path& package) {
    struct stat info {};
    // A package that cannot be examined counts as 0 bytes, which leaves the budget at its floor.
    return ::stat(package.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string reader_error(const ArchiveReader& lib, archive* handle) {
    // libarchive may have no text for an error, hence the null check.
    const char* text = lib.error_string(handle);
    return text ? std::string(text) : std::string("unknown error");
}

// A name in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view name) { return debug_quoted(name); }

// Bytes that are not UTF-8 written as \xNN escapes, in double quotes.
std::string quoted_bytes(std::string_view bytes) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the length the sequence claims to have; the check below decides
        // whether it really is one.
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        const std::string_view piece = bytes.substr(i, std::min(length, bytes.size() - i));
        // A complete valid sequence is copied whole. In "caf\xe9.txt" the byte 0xE9 claims three
        // bytes, but ".t" does not continue it, so that one byte is escaped and reading resumes at
        // the dot.
        if (lead >= 0x80 && text::is_valid_utf8(piece) && piece.size() == length) {
            out += piece;
            i += length;
        } else if (lead >= 0x80) {
            out += fmt::format("\\x{:02x}", lead);
            ++i;
        } else {
            // One ASCII byte is escaped by the shared helper and the surrounding quotes are cut
            // off again, so both quoting functions write it alike.
            const std::string escaped = debug_quoted(std::string_view(&bytes[i], 1));
            out += escaped.substr(1, escaped.size() - 2);
            ++i;
        }
    }
    return out + "\"";
}

// An open archive read through libarchive; freed on every way out.
struct OpenArchive {
    const ArchiveReader* lib = nullptr;
    archive* handle = nullptr;
    int fd = -1;

    OpenArchive() = default;
    // The source gives up its handle and descriptor, so its destructor has nothing left to free
    // and neither is released twice.
    OpenArchive(OpenArchive&& other) noexcept
        : lib(other.lib), handle(std::exchange(other.handle, nullptr)), fd(std::exchange(other.fd, -1)) {}
    OpenArchive& operator=(OpenArchive&&) = delete;
    ~OpenArchive() {
        // The reader is freed before the descriptor it reads from is closed. libarchive does not
        // close a descriptor passed to it this way.
        if (handle) lib->read_free(handle);
        if (fd >= 0) ::close(fd);
    }
};

Result<void, InstallError> make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return Err(InstallError::io(fmt::format("create directory {}", folder.string()), error));
    return {};
}

// Streams the current entry's data into `destination`; sets the permission bits when a mode is known.
// Every byte written counts against `budget`: past it the package is refused.
Result<void, InstallError> write_entry(const ArchiveReader& lib, archive* handle, const fs::path& destination,
                                       std::optional<std::uint32_t> mode, ExtractBudget& budget) {
    // Archives need not list a folder before its files, or at all.
    if (auto made = make_folders(destination.parent_path()); !made) return made;
    const std::string context = fmt::format("write {}", destination.string());
    // O_TRUNC lets a later entry of the same name replace the earlier one, and O_NOFOLLOW makes
    // the open fail if the last component is a symbolic link.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return Err(InstallError::io(context, last_error()));
    // Closes the descriptor on the error returns below; the normal end disarms it and closes by
    // hand.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const la_ssize_t got = lib.read_data(handle, buffer.data(), buffer.size());
        if (got < 0) return Err(InstallError::io(context, reader_error(lib, handle)));
        if (got == 0) break;
        // The bytes are charged before they are written, so the block that crosses the limit does
        // not reach the disk.
        if (!budget.take(static_cast<std::uint64_t>(got))) return Err(budget.refusal());
        const char* data = buffer.data();
        std::size_t left = static_cast<std::size_t>(got);
        // write may take less than it was given, so the loop goes on from where it stopped. An
        // interrupted call has written nothing and is repeated.
        while (left > 0) {
            const ssize_t put = ::write(fd, data, left);
            if (put < 0) {
                if (errno == EINTR) continue;
                return Err(InstallError::io(context, last_error()));
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
    }
    // fchmod is not narrowed by the umask as the mode given to open is. Without a known mode the
    // file keeps 0666 less the umask.
    if (mode && ::fchmod(fd, written_permissions(*mode)) != 0) return Err(InstallError::io(context, last_error()));
    // Disarmed first so that the descriptor is closed once, and the close is checked because a
    // delayed write error can surface there.
    closer.fd = -1;
    if (::close(fd) != 0) return Err(InstallError::io(context, last_error()));
    return {};
}

Result<OpenArchive, InstallError> open_archive(const fs::path& package, bool zip, bool raw = false) {
    OpenArchive opened;
    // The descriptor goes straight into the owner, so each early return below closes it.
    opened.fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened.fd < 0) return Err(InstallError::io(fmt::format("open {}", package.string()), last_error()));
    const std::string_view prefix = zip ? "cannot read zip archive: " : "cannot read tar.gz archive: ";
    auto lib = archive_reader();
    if (!lib) return Err(InstallError::invalid_package(std::string(prefix) + lib.error().display()));
    opened.lib = *lib;
    opened.handle = opened.lib->read_new();
    if (!opened.handle) return Err(InstallError::invalid_package(std::string(prefix) + "out of memory"));
    // One format is enabled per call, so a file whose content does not fit its name is refused and
    // not read as something else. The raw flag has no effect for a ZIP.
    if (zip) {
        opened.lib->support_zip(opened.handle);
    } else if (raw) {
        opened.lib->support_gzip(opened.handle);
        opened.lib->support_raw(opened.handle);
    } else {
        opened.lib->support_gzip(opened.handle);
        opened.lib->support_tar(opened.handle);
    }
    if (opened.lib->open_fd(opened.handle, opened.fd, 1 << 16) != ARCHIVE_OK) {
        return Err(InstallError::invalid_package(std::string(prefix) + reader_error(*opened.lib, opened.handle)));
    }
    return opened;
}

// One record of a ZIP's central directory: what libarchive does not tell apart.
struct ZipRecord {
    std::uint64_t local_offset = 0;
    // The host system decides how the external attributes are to be read; zip_entry_mode takes
    // both.
    std::uint8_t host = 0;
    std::uint32_t external = 0;
    std::string name;
};

// These assemble little-endian numbers byte by byte, so neither alignment nor the machine's byte
// order matters: the bytes 0x34 0x12 give 0x1234. The caller must make sure that enough bytes are
// there.
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// The central directory's records in local-header order, the order libarchive's seekable
// reader gives the entries in.
Result<std::vector<ZipRecord>, std::string> read_central_directory(const fs::path& package) {
    std::ifstream in(package, std::ios::binary);
    if (!in) return Err(std::string("cannot open the archive"));
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    // The end record is 22 bytes and its comment at most 65535, which makes 65557; the other 20
    // are the zip64 locator that may stand before it. A smaller file is read whole.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65557 + 20);
    std::string tail(tail_size, '\0');
    in.seekg(static_cast<std::streamoff>(size - tail_size));
    in.read(tail.data(), static_cast<std::streamsize>(tail_size));
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<std::size_t> end_record;
    // Searches backwards for the last place a 22-byte record fits. With a tail of 100 bytes the
    // first offset tried is 78 and the final one 0; a tail under 22 bytes skips the loop.
    for (std::size_t i = tail_size >= 22 ? tail_size - 22 + 1 : 0; i-- > 0;) {
        if (le32(bytes + i) == 0x06054b50) {
            end_record = i;
            break;
        }
    }
    if (!end_record) return Err(std::string("no end of central directory"));
    std::uint64_t count = le16(bytes + *end_record + 10);
    std::uint64_t offset = le32(bytes + *end_record + 16);
    // All-ones values say that the real numbers are in the zip64 record, found through the locator
    // 20 bytes before the end record. The position check keeps that read inside the tail.
    if ((offset == 0xFFFFFFFF || count == 0xFFFF) && *end_record >= 20 && le32(bytes + *end_record - 20) == 0x07064b50) {
        const std::uint64_t zip64_end = le64(bytes + *end_record - 20 + 8);
        unsigned char record[56];
        in.seekg(static_cast<std::streamoff>(zip64_end));
        if (!in.read(reinterpret_cast<char*>(record), sizeof record) || le32(record) != 0x06064b50) {
            return Err(std::string("bad zip64 end of central directory"));
        }
        count = le64(record + 32);
        offset = le64(record + 48);
    }
    // The vector grows as records are really read; the announced count is not used to reserve
    // memory, and a count that is too high ends at the first bad record.
    std::vector<ZipRecord> records;
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::uint64_t i = 0; i < count; ++i) {
        unsigned char header[46];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header) || le32(header) != 0x02014b50) {
            return Err(std::string("bad central directory record"));
        }
        ZipRecord entry;
        // The host is the high byte of this field: 0x031E gives 3.
        entry.host = static_cast<std::uint8_t>(le16(header + 4) >> 8);
        entry.external = le32(header + 38);
        entry.local_offset = le32(header + 42);
        const std::uint32_t name_length = le16(header + 28);
        const std::uint32_t extra_length = le16(header + 30);
        const std::uint32_t comment_length = le16(header + 32);
        entry.name.resize(name_length);
        std::string extra(extra_length, '\0');
        if (!in.read(entry.name.data(), name_length) || !in.read(extra.data(), extra_length)) {
            return Err(std::string("bad central directory record"));
        }
        // This value marks an offset that did not fit 32 bits; the real one is then looked up in
        // the extra data.
        if (entry.local_offset == 0xFFFFFFFF) {
            // The zip64 field holds, in order, the sizes that overflowed and then the offset.
            const auto* x = reinterpret_cast<const unsigned char*>(extra.data());
            for (std::size_t at = 0; at + 4 <= extra.size();) {
                const std::uint32_t id = le16(x + at);
                const std::uint32_t length = le16(x + at + 2);
                if (id == 0x0001) {
                    std::size_t field = at + 4;
                    // A size is present here only if its 32-bit field is all ones. With both
                    // overflowed the offset starts 16 bytes into the field's content, with neither
                    // it comes first.
                    if (le32(header + 24) == 0xFFFFFFFF) field += 8;
                    if (le32(header + 20) == 0xFFFFFFFF) field += 8;
                    // The eight bytes must lie within both the field's stated length and the extra
                    // data actually read.
                    if (field + 8 <= at + 4 + length && field + 8 <= extra.size()) entry.local_offset = le64(x + field);
                    break;
                }
                // Steps over the four bytes of id and length and the content, to the next field.
                at += 4 + length;
            }
        }
        in.seekg(comment_length, std::ios::cur);
        records.push_back(std::move(entry));
    }
    // extract_zip pairs these records with libarchive's entries by position, so the order must
    // match. The stable sort keeps records with equal offsets in directory order.
    std::stable_sort(records.begin(), records.end(),
                     [](const ZipRecord& a, const ZipRecord& b) { return a.local_offset < b.local_offset; });
    return records;
}

// A numeric field of a tar header: octal text, or base-256 when its first byte has the high bit.
std::optional<std::uint64_t> tar_number(const unsigned char* field, std::size_t size) {
    // The first byte gives up its marker bit and the rest follow as big-endian bytes: 0x80, then
    // zeros, then 0x02 0x00 gives 512.
    if ((field[0] & 0x80) != 0) {
        std::uint64_t value = field[0] & 0x7F;
        for (std::size_t i = 1; i < size; ++i) {
            // Checked before the shift, which would otherwise push the top bits out and turn a
            // huge size into a small one.
            if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
            value = value << 8 | field[i];
        }
        return value;
    }
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < size && (field[i] == ' ' || field[i] == '\0')) ++i;
    bool digits = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
        // Each octal digit adds three bits: "17" gives 1 * 8 + 7 = 15. Reading ends at the first
        // byte that is not an octal digit.
        value = value << 3 | static_cast<std::uint64_t>(field[i] - '0');
        digits = true;
    }
    // A field without digits counts as zero, not as an error.
    if (!digits) return std::uint64_t{0};
    return value;
}

// The type flags a tar header may carry: the entries the extraction handles or refuses by name
// (regular, contiguous, directory, links, devices, FIFO) and the headers that extend the next
// entry (pax "x" and "g", the long names "L" and "K").
bool known_tar_flag(unsigned char flag) {
    return flag == '\0' || (flag >= '0' && flag <= '7') || flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K';
}

// Reads the decompressed tar stream block by block and refuses a header whose type flag is none
// of the known ones: libarchive reads an unknown flag as a regular file. Bounded like the
// extraction itself.
Result<void, InstallError> check_tar_flags(const fs::path& package, ExtractBudget budget) {
    auto opened = open_archive(package, false, true);
    if (!opened) return Err(std::move(opened).error());
    const ArchiveReader& lib = *opened->lib;
    archive_entry* entry = nullptr;
    // A stream that cannot be started passes here; the extraction opens the package again and
    // reports the failure.
    if (lib.next_header(opened->handle, &entry) < ARCHIVE_WARN) return {};
    std::vector<unsigned char> block(512);
    // The bytes gathered so far for the current 512-byte block. They survive from one read to the
    // next, because a read may end in the middle of a block.
    std::size_t filled = 0;
    std::uint64_t skip_blocks = 0;  // data blocks of the last header still to pass
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const la_ssize_t got = lib.read_data(opened->handle, buffer.data(), buffer.size());
        // A stream that breaks is reported by the extraction, which says where.
        if (got <= 0) return {};
        // The budget is the caller's copy, so what this pass consumes is not taken from the
        // extraction's allowance.
        if (!budget.take(static_cast<std::uint64_t>(got))) return Err(budget.refusal());
        for (la_ssize_t at = 0; at < got;) {
            // With 200 bytes already gathered, at most 312 more are taken, so a block is never
            // overfilled.
            const std::size_t take = std::min<std::size_t>(512 - filled, static_cast<std::size_t>(got - at));
            std::memcpy(block.data() + filled, buffer.data() + at, take);
            filled += take;
            at += static_cast<la_ssize_t>(take);
            if (filled < 512) break;
            filled = 0;
            // Data blocks are counted off without being looked at: file content could resemble a
            // header.
            if (skip_blocks > 0) {
                --skip_blocks;
                continue;
            }
            // Zero blocks are the padding at the end of a tar. They are passed over and do not
            // stop the check, so a header after them is examined too.
            if (std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; })) continue;
            const unsigned char flag = block[156];
            if (!known_tar_flag(flag)) {
                // The name field is 100 bytes and has no terminator when it is full, so its length
                // is bounded by strnlen.
                return Err(InstallError::invalid_package(
                    fmt::format("archive entry {} has an unknown type flag 0x{:02x}",
                                quoted(std::string_view(reinterpret_cast<const char*>(block.data()),
                                                        ::strnlen(reinterpret_cast<const char*>(block.data()), 100))),
                                flag)));
            }
            const auto size = tar_number(block.data() + 124, 12);
            if (!size) return Err(InstallError::invalid_package("cannot read tar.gz archive: bad entry size"));
            // Only these carry data blocks; links, devices, FIFOs and folders carry none.
            const bool has_data = flag == '\0' || flag == '0' || flag == '7' || flag == 'x' || flag == 'g' || flag == 'L' ||
                                  flag == 'K';
            // Data is padded to whole blocks: 1000 bytes take 2 blocks, 1024 bytes also 2. Adding
            // the remainder separately avoids the overflow that rounding up by addition could
            // cause near the largest size.
            if (has_data) skip_blocks = *size / 512 + (*size % 512 != 0 ? 1 : 0);
        }
    }
}

}  // namespace

// The limit is the package size times the ratio, raised to the floor and capped at the ceiling.
// Comparing with the ceiling divided by the ratio first keeps the multiplication from overflowing.
ExtractBudget::ExtractBudget(std::uint64_t package_size)
    : limit_(std::min(kExtractedSizeLimit, std::max(kExtractedFloor, package_size > kExtractedSizeLimit / kExtractRatio
                                                                          ? kExtractedSizeLimit
                                                                          : package_size * kExtractRatio))) {}

bool ExtractBudget::take(std::uint64_t bytes) {
    // The subtraction cannot wrap because used_ never passes limit_. With a limit of 100 and 90
    // used, a request for 20 is refused and the budget is marked as spent, so a later request for
    // even 1 byte fails too.
    if (bytes > limit_ - used_) {
        used_ = limit_;
        return false;
    }
    used_ += bytes;
    return true;
}

InstallError ExtractBudget::refusal() const {
    return InstallError::invalid_package(fmt::format("package expands beyond {} bytes", limit_));
}

// Turns an entry name into a relative path below the extraction folder. There are three outcomes:
// an error for a name that could lead outside, an empty optional for an entry to skip, and the
// cleaned path.
Result<std::optional<fs::path>, InstallError> skip_archive_metadata(std::string_view name) {
    const auto unsafe = [name] { return Err(InstallError::invalid_package(fmt::format("unsafe archive entry: {}", quoted(name)))); };
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return unsafe();
    fs::path relative;
    bool metadata = false;
    std::size_t start = 0;
    // The bound includes the end of the name, so an empty name or a trailing separator gives one
    // last empty piece.
    while (start <= name.size()) {
        // Both slashes separate pieces, so a backslash cannot hide a ".." on its way through:
        // "a\..\b" is refused like "a/../b".
        const std::size_t stop = name.find_first_of("/\\", start);
        const std::string_view piece = name.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        // Refused even where the result would stay inside the folder.
        if (piece == "..") return unsafe();
        // A colon can introduce a drive, as in "C:file".
        if (piece.find(':') != std::string_view::npos) return unsafe();
        if (piece == "__MACOSX" || piece == ".DS_Store" || piece.starts_with("._")) {
            // The loop goes on after this mark, so "__MACOSX/../x" is still refused and not merely
            // skipped.
            metadata = true;
        } else if (!piece.empty() && piece != ".") {
            // Empty and "." pieces drop out: "./a//b" becomes "a/b".
            relative /= std::string(piece);
        }
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    // A name such as "./" leaves nothing to create and is skipped.
    if (metadata || relative.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(std::move(relative));
}

std::optional<std::uint32_t> zip_entry_mode(std::uint8_t host_system, std::uint32_t external_attributes,
                                            std::string_view name) {
    // No attributes means that no mode is known, and write_entry then leaves the permissions as
    // created.
    if (external_attributes == 0) return std::nullopt;
    constexpr std::uint8_t kDos = 0;
    constexpr std::uint8_t kUnix = 3;
    // Unix hosts keep the whole mode, file type included, in the upper half: 0x81ED0000 gives
    // 0100755.
    if (host_system == kUnix) return external_attributes >> 16;
    if (host_system == kDos) {
        const bool named_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        // The directory attribute on a name without a closing slash gives 0775. Otherwise the
        // read-only attribute chooses between 0444 and 0664.
        if ((external_attributes & 0x10) != 0 && !named_folder) return 0775u;
        return (external_attributes & 0x01) != 0 ? 0444u : 0664u;
    }
    return std::nullopt;
}

Result<void, InstallError> extract_zip(const fs::path& package, const fs::path& folder) {
    ExtractBudget budget(package_size(package));
    // The package is read twice: libarchive supplies names and data, and the central directory
    // supplies the attributes that decide on modes and links.
    auto opened = open_archive(package, true);
    if (!opened) return Err(std::move(opened).error());
    auto records = read_central_directory(package);
    if (!records) return Err(InstallError::invalid_package(fmt::format("cannot read zip archive: {}", records.error())));
    const ArchiveReader& lib = *opened->lib;
    // The index advances for skipped entries and folders as well, since each of them has its own
    // record; otherwise later files would get the wrong attributes.
    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int got = lib.next_header(opened->handle, &entry);
        if (got == ARCHIVE_EOF) break;
        // Warnings are let through; results below ARCHIVE_WARN end the extraction.
        if (got < ARCHIVE_WARN) {
            return Err(InstallError::invalid_package(fmt::format("cannot read zip archive: {}", reader_error(lib, opened->handle))));
        }
        if (index >= records->size()) {
            return Err(InstallError::invalid_package("cannot read zip archive: entries beyond the central directory"));
        }
        const ZipRecord& record = (*records)[index];
        const char* raw = lib.pathname(entry);
        // libarchive may give no name, for instance when it cannot convert it; the directory's own
        // bytes are used then.
        const std::string name = raw ? raw : record.name;
        auto verdict = skip_archive_metadata(name);
        if (!verdict) return Err(std::move(verdict).error());
        if (!verdict.value()) continue;
        const fs::path destination = folder / *verdict.value();
        // Folders are recognised by the closing slash of the name and carry no data to write.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            if (auto made = make_folders(destination); !made) return made;
            continue;
        }
        const auto mode = zip_entry_mode(record.host, record.external, record.name);
        // Tests the link bits of the Unix file type: 0120777 matches, while a regular 0100644
        // leaves only 0100000. This has to come before write_entry, which would store the link's
        // target as file content.
        if (mode && (*mode & 0120000) == 0120000) {
            return Err(InstallError::invalid_package(fmt::format("archive entry {} is a link", name)));
        }
        if (auto written = write_entry(lib, opened->handle, destination, mode, budget); !written) return written;
    }
    return {};
}

Result<void, InstallError> extract_tar_gz(const fs::path& package, const fs::path& folder) {
    ExtractBudget budget(package_size(package));
    // This runs over the whole stream before the first entry is written, so a package with an
    // unknown type leaves no files behind.
    if (auto flags = check_tar_flags(package, budget); !flags) return flags;
    auto opened = open_archive(package, false);
    if (!opened) return Err(std::move(opened).error());
    const ArchiveReader& lib = *opened->lib;
    for (;;) {
        archive_entry* entry = nullptr;
        const int got = lib.next_header(opened->handle, &entry);
        if (got == ARCHIVE_EOF) break;
        if (got < ARCHIVE_WARN) {
            return Err(InstallError::invalid_package(fmt::format("cannot read tar.gz archive: {}", reader_error(lib, opened->handle))));
        }
        const char* raw = lib.pathname(entry);
        if (raw == nullptr) {
            return Err(InstallError::invalid_package("cannot read tar.gz archive: entry without a readable name"));
        }
        const std::string_view name(raw);
        // Checked before the name is interpreted; the message shows the offending bytes as
        // escapes.
        if (!text::is_valid_utf8(name)) {
            return Err(InstallError::invalid_package(fmt::format("non-UTF-8 archive entry: {}", quoted_bytes(name))));
        }
        auto verdict = skip_archive_metadata(name);
        if (!verdict) return Err(std::move(verdict).error());
        // Metadata is passed over before its type is looked at, so a link among the metadata does
        // not refuse the package.
        if (!verdict.value()) continue;
        const fs::path destination = folder / *verdict.value();
        const auto type = lib.filetype(entry);
        // A hard link can carry the type of a regular file, so the type alone does not reveal it.
        // Sparse files are refused along with links.
        const bool linked = lib.hardlink(entry) != nullptr || lib.sparse_count(entry) > 0;
        if (type == AE_IFREG && !linked) {
            // Keeps the permission, set-id and sticky bits and drops the file type.
            const std::uint32_t mode = static_cast<std::uint32_t>(lib.mode(entry)) & 07777;
            if (auto written = write_entry(lib, opened->handle, destination, mode, budget); !written) return written;
        } else if (type == AE_IFDIR && !linked) {
            // The mode recorded for a folder is not applied, so a read-only folder entry cannot
            // block the files that follow it.
            if (auto made = make_folders(destination); !made) return made;
        } else {
            return Err(InstallError::invalid_package(
                fmt::format("archive entry {} has an unsupported type (link or special file)", quoted(name))));
        }
    }
    return {};
}

// Many packages wrap everything in one top folder. If the sole entry is a folder, that is the
// root; with no entry, several entries or a single file it is the extraction folder itself. Just
// one level is unwrapped.
Result<fs::path, InstallError> package_root(const fs::path& folder) {
    const std::string context = fmt::format("read {}", folder.string());
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return Err(InstallError::io(context, error));
    std::optional<fs::directory_entry> only;
    std::size_t count = 0;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return Err(InstallError::io(context, error));
        if (++count == 1) only = *entries;
    }
    // A failed increment turns the iterator into the end, so the loop can finish without its own
    // check seeing the error.
    if (error) return Err(InstallError::io(context, error));
    if (count != 1) return folder;
    // The entry itself is examined, so a link to a folder is not taken as the root.
    const auto status = only->symlink_status(error);
    if (error) return Err(InstallError::io(context, error));
    return fs::is_directory(status) ? only->path() : folder;
}

Result<RunningProgram, InstallError> running_program() {
    auto executable = platform::current_executable();
    if (!executable) return Err(InstallError::io("locate the running program", "current executable unknown"));
    // The path and arguments are gathered before the swap, for use in the relaunch plan
    // afterwards.
    RunningProgram program{.executable = *executable};
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool first = true;
    // The arguments are separated by zero bytes, and the first is the program's own name, which is
    // dropped: "agent", "--port", "80" gives "--port" and "80". Empty arguments are kept. If
    // nothing can be read, the list stays empty and the call still succeeds.
    while (start < all.size()) {
        std::size_t stop = all.find('\0', start);
        if (stop == std::string::npos) stop = all.size();
        if (!first) program.args.push_back(all.substr(start, stop - start));
        first = false;
        start = stop + 1;
    }
    return program;
}

Result<shell::RelaunchPlan, InstallError> extract_package_task(const fs::path& package, const fs::path& staging,
                                                              const RunningProgram& program) {
    const fs::path target = program.executable.parent_path();
    // The swap needs the folder that holds the program, so a bare file name is refused before
    // anything is created.
    if (target.empty() || program.executable.filename().empty()) {
        return Err(InstallError::io(fmt::format("locate the directory of {}", program.executable.string()), "no parent directory"));
    }
    const fs::path folder = staging / "extract";
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) return Err(InstallError::io(fmt::format("create extraction directory {}", folder.string()), created));

    std::string name = package.filename().string();
    // A name that is not UTF-8 is emptied and so ends in the unsupported-type error.
    if (!text::is_valid_utf8(name)) name.clear();
    name = text::to_ascii_lower(name);
    Result<void, InstallError> extracted;
    // The lowered name alone chooses the reader, so "Agent.ZIP" is read as a ZIP.
    if (name.ends_with(".zip")) {
        extracted = extract_zip(package, folder);
    } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
        extracted = extract_tar_gz(package, folder);
    } else {
        return Err(InstallError::invalid_package(fmt::format("unsupported archive type: {}", name)));
    }
    if (!extracted) return Err(std::move(extracted).error());

    auto root = package_root(folder);
    if (!root) return Err(std::move(root).error());
    // A program that this machine cannot run would only be found out after the swap. A package
    // that lacks one is left to the swap, which names what is missing.
    const bool complete = std::all_of(kServerExecutables.begin(), kServerExecutables.end(), [&](const std::string& name) {
        std::error_code checked;
        // A link does not count as a regular file here, and neither does an entry whose status
        // cannot be read.
        return fs::is_regular_file(fs::symlink_status(*root / name, checked));
    });
    // The list is empty for an incomplete package, so the loop is skipped and the swap reports
    // what is lacking.
    for (const auto& executable : complete ? kServerExecutables : std::vector<std::string>{}) {
        const fs::path file = *root / executable;
        if (auto native = replace::native_executable(file); !native) {
            return Err(InstallError::invalid_package(
                fmt::format("{} is not a program for this machine: {}", executable, native.error())));
        }
    }
    // The first step that touches the target folder; everything before it worked inside the
    // staging folder.
    if (auto swapped = replace::swap_in(*root, target, kServerExecutables); !swapped) return Err(std::move(swapped).error());
    // The relaunch uses the path the program ran from and the arguments it was started with, and
    // asks for the process to be replaced.
    return shell::RelaunchPlan{.program = program.executable, .args = program.args, .relaunch = true, .replace_process = true};
}

}  // namespace quorvale::agent::update::install
