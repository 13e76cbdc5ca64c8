// Tests of the stored ZIP writer: its byte layout, checksum and MS-DOS timestamps.
#include "diagnostics/stored_zip.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::diagnostics::bundle {
namespace {

// Rebuilds a little-endian number by walking from its highest byte down, so the bytes 50 4B 03 04
// read as 0x04034B50. It takes at most four bytes, the width of the result. An archive that is too
// short makes at() throw, which fails the test.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

TEST(StoredZip, AnEmptyArchiveIsTheEndRecordAlone) {
    StoredZip zip(dos_timestamp(0));
    const std::string bytes = zip.finish();
    // The end record is 22 bytes: a four-byte signature, then counts, size, offset and comment
    // length, all zero when there are no entries.
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(StoredZip, Crc32) {
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(""), 0u);
    // The eight-byte steps and the byte steps agree however a text is split.
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over: the quick brown fox.";
    EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // The second argument carries on from an earlier checksum. The text has 77 bytes, so the cut
    // at 13 leaves a head that is no multiple of eight and a tail of exactly 64.
    EXPECT_EQ(crc32(text.substr(13), crc32(text.substr(0, 13))), crc32(text));
}

TEST(StoredZip, DosTimestamps) {
    struct Case {
        std::uint64_t seconds;
        std::uint16_t date;
        std::uint16_t time;
    };
    // A date packs (year - 1980) << 9 | month << 5 | day, and a time packs hour << 11 | minute <<
    // 5 | second / 2. For 2024-03-15 13:45:31 that is 0x5800 + 0x60 + 0x0F = 0x586F and 0x6800 +
    // 0x5A0 + 0x0F = 0x6DAF. The year has seven bits, which is why 2107 is the last one.
    const Case cases[] = {
        {0, 0x0021, 0x0000},                            // 1970 held at 1980-01-01
        {1710510331, 0x586F, 0x6DAF},                   // 2024-03-15 13:45:31 UTC
        {315532800, 0x0021, 0x0000},                    // 1980-01-01 00:00:00
        {315532800 + 86399, 0x0021, 0xBF7D},            // 23:59:59 rounds down to :58
        {951782400, 0x285D, 0x0000},                    // 2000-02-29
        {4354819200, 0xFE21, 0x0000},                   // 2108-01-01 held at 2107, month and day kept
    };
    for (const auto& c : cases) {
        const auto stamp = dos_timestamp(c.seconds);
        EXPECT_EQ(stamp.date, c.date) << c.seconds;
        EXPECT_EQ(stamp.time, c.time) << c.seconds;
    }
}

TEST(StoredZip, EntriesAreStoredWithUtf8NamesAndOneTimestamp) {
    const auto stamp = dos_timestamp(1710510331);
    StoredZip zip(stamp);
    ASSERT_TRUE(zip.add("agent/diagnostics.json", "123456789"));
    ASSERT_TRUE(zip.add("daemon/logs/ünïcode.log", ""));
    const std::string bytes = zip.finish();

    // First local header.
    EXPECT_EQ(le(bytes, 0, 4), 0x04034B50u);
    EXPECT_EQ(le(bytes, 4, 2), 10u);
    // Bit 11 of the flags declares the name to be UTF-8.
    EXPECT_EQ(le(bytes, 6, 2), 0x0800u);
    // Method 0 means stored, so the compressed and plain sizes below must be equal.
    EXPECT_EQ(le(bytes, 8, 2), 0u);
    EXPECT_EQ(le(bytes, 10, 2), stamp.time);
    EXPECT_EQ(le(bytes, 12, 2), stamp.date);
    EXPECT_EQ(le(bytes, 14, 4), 0xCBF43926u);
    EXPECT_EQ(le(bytes, 18, 4), 9u);
    EXPECT_EQ(le(bytes, 22, 4), 9u);
    EXPECT_EQ(le(bytes, 26, 2), 22u);
    EXPECT_EQ(le(bytes, 28, 2), 0u);
    EXPECT_EQ(bytes.substr(30, 22), "agent/diagnostics.json");
    // The fixed header is 30 bytes and the name 22, so the data starts at 52 and ends at 61, where
    // the second header begins.
    EXPECT_EQ(bytes.substr(52, 9), "123456789");
    // Second local header: an empty entry has CRC 0.
    const std::size_t second = 61;
    const std::string name2 = "daemon/logs/ünïcode.log";
    EXPECT_EQ(le(bytes, second, 4), 0x04034B50u);
    EXPECT_EQ(le(bytes, second + 14, 4), 0u);
    EXPECT_EQ(bytes.substr(second + 30, name2.size()), name2);
    // Central directory.
    const std::size_t central = second + 30 + name2.size();
    EXPECT_EQ(le(bytes, central, 4), 0x02014B50u);
    EXPECT_EQ(le(bytes, central + 4, 2), 20u);
    EXPECT_EQ(le(bytes, central + 6, 2), 10u);
    EXPECT_EQ(le(bytes, central + 8, 2), 0x0800u);
    EXPECT_EQ(le(bytes, central + 12, 2), stamp.time);
    EXPECT_EQ(le(bytes, central + 14, 2), stamp.date);
    EXPECT_EQ(le(bytes, central + 16, 4), 0xCBF43926u);
    EXPECT_EQ(le(bytes, central + 38, 4), 0u);
    // The directory entry points back at its local header, which for the first entry is the start
    // of the archive.
    EXPECT_EQ(le(bytes, central + 42, 4), 0u);
    // A directory entry is 46 fixed bytes plus its name, as no extra field or comment follows.
    const std::size_t central2 = central + 46 + 22;
    EXPECT_EQ(le(bytes, central2 + 42, 4), second) << "the second local header's offset";
    // End record.
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(end, central2 + 46 + name2.size());
    EXPECT_EQ(le(bytes, end, 4), 0x06054B50u);
    EXPECT_EQ(le(bytes, end + 8, 2), 2u);
    EXPECT_EQ(le(bytes, end + 10, 2), 2u);
    EXPECT_EQ(le(bytes, end + 12, 4), end - central);
    EXPECT_EQ(le(bytes, end + 16, 4), central);
    EXPECT_EQ(le(bytes, end + 20, 2), 0u);
}

TEST(StoredZip, LimitsOfTheClassicFormat) {
    StoredZip zip(dos_timestamp(0));
    // The entry count is a 16-bit field, so 65,535 entries is the most it can state. Repeated
    // names are accepted.
    for (int i = 0; i < 0xFFFF; ++i) ASSERT_TRUE(zip.add("e", ""));
    EXPECT_FALSE(zip.add("one too many", "x"));
    EXPECT_EQ(zip.count(), 0xFFFF);
    const std::string bytes = zip.finish();
    EXPECT_EQ(le(bytes, bytes.size() - 22 + 10, 2), 0xFFFFu);

    StoredZip sizes(dos_timestamp(0));
    EXPECT_FALSE(sizes.add(std::string(0x10000, 'n'), "")) << "a name past 65,535 bytes";
    const char byte = 'x';
    // Never read: the size alone refuses the entry.
    EXPECT_FALSE(sizes.add("huge", std::string_view(&byte, 0x100000000ull))) << "an entry of 4 GiB";
    // A refused entry must leave the count as it was.
    EXPECT_EQ(sizes.count(), 0u);
}

TEST(ZipFileWriter, WritesTheArchiveStoredZipMakesPieceByPiece) {
    const auto stamp = dos_timestamp(1'700'000'000);
    StoredZip memory(stamp);
    ASSERT_TRUE(memory.add("agent/summary.json", "{}\n"));
    ASSERT_TRUE(memory.add("agent/logs/agent.log", "line one\nline two\n"));
    ASSERT_TRUE(memory.add("empty", ""));
    const std::string expected = memory.finish();

    test_files::TempDir dir;
    const auto path = dir.path() / "bundle.zip";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ZipFileWriter zip(fd, stamp);
    // These calls return an error code, so false means success here, the reverse of
    // StoredZip::add, which returns true for an accepted entry.
    EXPECT_FALSE(zip.add("agent/summary.json", "{}\n"));
    EXPECT_FALSE(zip.begin("agent/logs/agent.log"));
    EXPECT_FALSE(zip.append("line one\n"));
    // An empty piece in the middle of an entry must change neither its checksum nor its size.
    EXPECT_FALSE(zip.append(""));
    EXPECT_FALSE(zip.append("line two\n"));
    // The refused begin must leave the open entry intact, since the file is still compared byte
    // for byte with the one made in memory.
    EXPECT_EQ(zip.begin("nested"), std::errc::invalid_argument) << "one entry at a time";
    EXPECT_FALSE(zip.end());
    EXPECT_EQ(zip.append("x"), std::errc::invalid_argument) << "no entry open";
    // An entry closed without a single append must equal one added whole with empty content.
    EXPECT_FALSE(zip.begin("empty"));
    EXPECT_FALSE(zip.end());
    EXPECT_FALSE(zip.finish());
    EXPECT_EQ(zip.size(), expected.size());
    ::close(fd);
    EXPECT_EQ(test_files::read_file(path), expected);
}

}  // namespace
}  // namespace quorvale::agent::diagnostics::bundle
