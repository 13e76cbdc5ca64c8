// stored_zip.cpp: the byte layout of the classic ZIP format for stored entries.
#include "diagnostics/stored_zip.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/civil_date.hpp"

namespace quorvale::agent::diagnostics::bundle {

namespace {

// Lays out ZIP records byte by byte and offers two writers over them, one that builds the archive
// in a string and one that streams it to a file descriptor. Both append a local header and data
// per entry while collecting the matching central record in central_, then put that directory and
// an end record after the last entry. Limits are checked before an entry's bytes are taken, which
// is what makes the later casts to 32 and 16 bits lossless. The file writer goes through begin,
// append and end for each entry, and finish comes last.
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kVersionNeeded = 10;
constexpr std::uint16_t kVersionMadeBy = 20;  // MS-DOS attribute compatibility
// General purpose flag bit 11, which tells readers to decode the entry name as UTF-8.
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kStored = 0;
// The largest value a 32-bit size or offset field can hold.
constexpr std::uint64_t kFieldLimit = 0xFFFFFFFFull;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;

// Eight tables: the CRC advances eight bytes per step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // One step per bit, lowest first, with the polynomial in its bit-reversed form to match.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        // tables[t][n] is the effect of byte n followed by t zero bytes, each table being the
        // previous one advanced by one more zero byte. Table 0 must therefore be complete first.
        for (std::size_t t = 1; t < 8; ++t) tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
    }
    return tables;
}

constexpr auto kCrcTables = make_crc_tables();

// Low byte first, whatever the byte order of the host: 0x0800 is written as 00 08.
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A local header: signature, versions, flags, method, time, CRC-32, sizes, name.
void put_local_header(std::string& out, DosTimestamp stamp, std::uint32_t crc, std::uint32_t length, std::string_view name) {
    put32(out, kLocalSignature);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Names);
    put16(out, kStored);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, crc);
    // Compressed size, then uncompressed size; they are equal because entries are stored.
    put32(out, length);
    put32(out, length);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out.append(name);
}

// The entry's record of the central directory.
void put_central_record(std::string& out, DosTimestamp stamp, std::uint32_t crc, std::uint32_t length,
                        std::string_view name, std::uint32_t offset) {
    put32(out, kCentralSignature);
    put16(out, kVersionMadeBy);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Names);
    put16(out, kStored);
    put16(out, stamp.time);
    put16(out, stamp.date);
    put32(out, crc);
    put32(out, length);
    put32(out, length);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number start
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    // Where the entry's local header starts, counted from the beginning of the archive.
    put32(out, offset);
    out.append(name);
}

// The end record of an archive of `count` entries.
void put_end_record(std::string& out, std::uint16_t count, std::uint32_t central_size, std::uint32_t central_offset) {
    put32(out, kEndSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);
}

}  // namespace

DosTimestamp dos_timestamp(std::uint64_t unix_seconds) noexcept {
    const auto days = static_cast<std::int64_t>(unix_seconds / 86'400);
    const std::uint64_t s = unix_seconds % 86'400;
    const CivilDate civil = civil_from_days(days);
    // The date field keeps the year as seven bits counted from 1980, so 0 to 127 is all it can
    // express. Only the year is held: Unix time 0 becomes 1 January 1980.
    const std::int64_t year = std::clamp<std::int64_t>(civil.year, 1980, 2107);
    // Hours, minutes and two-second units are packed into 5, 6 and 5 bits, and 13:45:31 gives
    // 13*2048 + 45*32 + 15 = 28079. For 5 March 2024 the date is 44*512 + 3*32 + 5 = 22629.
    return DosTimestamp{
        .time = static_cast<std::uint16_t>((s / 3'600) * 2'048 + ((s % 3'600) / 60) * 32 + (s % 60) / 2),
        .date = static_cast<std::uint16_t>((year - 1980) * 512 + civil.month * 32 + civil.day),
    };
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) noexcept {
    // Undoes the inversion made on return, so a CRC from an earlier call continues as if both
    // pieces were one. A starting value of 0 becomes all ones.
    crc = ~crc;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    const auto& t = kCrcTables;
    while (n >= 8) {
        // Assembled from single bytes, so neither alignment nor host byte order matters. The
        // running CRC overlaps only the first four bytes; p[0] still has seven bytes after it and
        // so uses table 7, while p[7] uses table 0.
        const std::uint32_t low = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool StoredZip::fits(std::string_view name, std::string_view data) const noexcept {
    // Stopping at 65,535 entries also keeps the 16-bit count_ from wrapping to 0.
    if (count_ == kMaxEntries || name.size() > 0xFFFF || data.size() > kFieldLimit) return false;
    // The central directory must start below 4 GiB after this entry and its own header.
    const std::uint64_t after = data_.size() + kLocalHeaderSize + name.size() + data.size() + central_.size() +
                                kCentralHeaderSize + name.size();
    return after <= kFieldLimit;
}

bool StoredZip::add(std::string_view name, std::string_view data) {
    // Refused before the data is read.
    if (!fits(name, data)) return false;
    // The overload runs fits() again, since it can also be called directly.
    return add(name, data, crc32(data));
}

// The given CRC is written as it is, without being compared with the data.
bool StoredZip::add(std::string_view name, std::string_view data, std::uint32_t crc) {
    if (!fits(name, data)) return false;

    const auto length = static_cast<std::uint32_t>(data.size());
    // Taken before the header is appended, so it points at the header and not past it.
    const auto offset = static_cast<std::uint32_t>(data_.size());
    data_.reserve(data_.size() + kLocalHeaderSize + name.size() + data.size());
    put_local_header(data_, stamp_, crc, length, name);
    data_.append(data);
    put_central_record(central_, stamp_, crc, length, name, offset);
    ++count_;
    return true;
}

std::string StoredZip::finish() {
    std::string out = std::move(data_);
    // The directory follows the entries directly, so their total size is its offset. Both values
    // must be read before central_ is appended and the end record is added.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    const auto central_size = static_cast<std::uint32_t>(central_.size());
    out.reserve(out.size() + central_.size() + kEndRecordSize);
    out.append(central_);
    put_end_record(out, count_, central_size, central_offset);
    data_.clear();
    central_.clear();
    count_ = 0;
    return out;
}

// Repeats until all bytes are taken, since a write may accept only part of them. offset_ grows by
// what was really written, and it starts at 0, so the descriptor must be positioned at the start
// of the file.
std::error_code ZipFileWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        offset_ += static_cast<std::uint64_t>(wrote);
    }
    return {};
}

std::error_code ZipFileWriter::add(std::string_view name, std::string_view data) {
    if (auto error = begin(name)) return error;
    if (auto error = append(data)) return error;
    return end();
}

std::error_code ZipFileWriter::begin(std::string_view name) {
    if (open_) return std::make_error_code(std::errc::invalid_argument);
    // Room for this header and its central record at least; the data is checked as it comes.
    if (count_ == kMaxEntries || name.size() > 0xFFFF ||
        offset_ + kLocalHeaderSize + name.size() + central_.size() + kCentralHeaderSize + name.size() > kFieldLimit) {
        return std::make_error_code(std::errc::file_too_large);
    }
    header_at_ = offset_;
    name_ = std::string(name);
    length_ = 0;
    crc_ = 0;
    std::string header;
    // CRC-32 and sizes are filled in by end().
    put_local_header(header, stamp_, 0, 0, name);
    open_ = true;
    return write(header);
}

std::error_code ZipFileWriter::append(std::string_view bytes) {
    if (!open_) return std::make_error_code(std::errc::invalid_argument);
    // offset_ already includes this entry's header and earlier pieces; what is added is the room
    // its central record will need. This also keeps length_ within 32 bits for end().
    if (offset_ + bytes.size() + central_.size() + kCentralHeaderSize + name_.size() > kFieldLimit) {
        return std::make_error_code(std::errc::file_too_large);
    }
    crc_ = crc32(bytes, crc_);
    length_ += bytes.size();
    return write(bytes);
}

std::error_code ZipFileWriter::end() {
    if (!open_) return std::make_error_code(std::errc::invalid_argument);
    open_ = false;
    std::string fields;
    put32(fields, crc_);
    put32(fields, static_cast<std::uint32_t>(length_));
    put32(fields, static_cast<std::uint32_t>(length_));
    std::string_view rest = fields;
    // The CRC-32 field lies 14 bytes into the local header, after the signature (4) and five
    // 16-bit fields (10). The two sizes follow it, so 12 bytes are replaced.
    auto at = static_cast<off_t>(header_at_ + 14);
    while (!rest.empty()) {
        // A positioned write leaves the file position at the end of the data, where the next entry
        // continues, and offset_ stays unchanged.
        const ssize_t wrote = ::pwrite(fd_, rest.data(), rest.size(), at);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        rest.remove_prefix(static_cast<std::size_t>(wrote));
        at += wrote;
    }
    // Recorded only after the header has been completed, so an entry whose header could not be
    // filled in is not listed.
    put_central_record(central_, stamp_, crc_, static_cast<std::uint32_t>(length_), name_,
                       static_cast<std::uint32_t>(header_at_));
    ++count_;
    return {};
}

std::error_code ZipFileWriter::finish() {
    if (open_) return std::make_error_code(std::errc::invalid_argument);
    std::string tail = std::move(central_);
    // Read before the tail is written, because write() moves offset_ on to the full archive size.
    const auto central_offset = static_cast<std::uint32_t>(offset_);
    const auto central_size = static_cast<std::uint32_t>(tail.size());
    put_end_record(tail, count_, central_size, central_offset);
    central_.clear();
    return write(tail);
}

}  // namespace quorvale::agent::diagnostics::bundle
