// stored_zip.hpp: the support bundle's archive: a classic ZIP of stored (uncompressed) entries
// built in memory, every name flagged UTF-8 and every entry stamped with one MS-DOS time.
// No ZIP64: an entry or an archive of 4 GiB or more is refused rather than written with
// truncated sizes or offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvale::agent::diagnostics::bundle {

struct DosTimestamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// Seconds since 1970-01-01 UTC as an MS-DOS time and date (UTC, two-second steps, the year held
// within 1980..2107).
DosTimestamp dos_timestamp(std::uint64_t unix_seconds) noexcept;

// CRC-32 of ISO-HDLC / IEEE 802.3, continuing from `crc` (0 to start).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) noexcept;

inline constexpr std::uint16_t kMaxEntries = 0xFFFF;

class StoredZip {
public:
    explicit StoredZip(DosTimestamp stamp) : stamp_(stamp) {}

    // Appends one entry. False, and nothing added, when the archive is full (65,535 entries), the
    // name is longer than 65,535 bytes, or the entry or the archive would reach 4 GiB.
    bool add(std::string_view name, std::string_view data);
    // The same with the data's CRC-32 already computed (by crc32()), so that it can be worked out
    // where the data was made.
    bool add(std::string_view name, std::string_view data, std::uint32_t crc);

    std::uint16_t count() const noexcept { return count_; }

    // The archive: entries, central directory, end record. The writer is empty afterwards.
    std::string finish();

private:
    bool fits(std::string_view name, std::string_view data) const noexcept;

    DosTimestamp stamp_;
    std::string data_;
    std::string central_;
    std::uint16_t count_ = 0;
};

// ZipFileWriter: the same archive written to a file as it is made, so that memory holds only its
// central directory whatever the entries' size. An entry may be written in pieces: its local
// header is written first and its CRC-32 and sizes are filled in once it ends (the file must allow
// positioned writes). Same limits as StoredZip. Blocking.
class ZipFileWriter {
public:
    ZipFileWriter(int fd, DosTimestamp stamp) : fd_(fd), stamp_(stamp) {}

    // A whole entry.
    [[nodiscard]] std::error_code add(std::string_view name, std::string_view data);
    // An entry in pieces: begin, any number of appends, end.
    [[nodiscard]] std::error_code begin(std::string_view name);
    [[nodiscard]] std::error_code append(std::string_view bytes);
    [[nodiscard]] std::error_code end();
    // The central directory and the end record; the archive's size.
    [[nodiscard]] std::error_code finish();
    std::uint64_t size() const noexcept { return offset_; }

private:
    std::error_code write(std::string_view bytes);

    int fd_;
    DosTimestamp stamp_;
    std::uint64_t offset_ = 0;
    std::string central_;
    std::uint16_t count_ = 0;
    // The entry under way.
    bool open_ = false;
    std::string name_;
    std::uint64_t header_at_ = 0;
    std::uint64_t length_ = 0;
    std::uint32_t crc_ = 0;
};

// The one call the bundle makes per entry.
inline bool write_stored_zip(StoredZip& zip, std::string_view name, std::string_view data) { return zip.add(name, data); }
inline bool write_stored_zip(StoredZip& zip, std::string_view name, std::string_view data, std::uint32_t crc) {
    return zip.add(name, data, crc);
}

}  // namespace quorvale::agent::diagnostics::bundle
