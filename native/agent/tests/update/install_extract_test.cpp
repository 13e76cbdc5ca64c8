/*
 * Builds small ZIP and tar.gz archives on disk, unpacks them and compares the resulting files,
 * permissions, error texts and failure kinds with fixed expectations. The cases run from the
 * inside out: first the plain rules for entry names and modes, then extract_zip on archives
 * assembled by zip_bytes, then extract_tar_gz on archives that make_tar has Python write, and last
 * the whole package job. A test that touches the disk works in its own TempDir, with the output
 * folder in place before extraction starts.
 */
#include "update/install/extract.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_files.hpp"

namespace quorvale::agent::update::install {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::TempDir;

// Keeps the setuid, setgid and sticky bits, so an installed 04755 shows up as different from 0755.
// A failed stat gives 0xFFFF, which no masked value can equal since 07777 is 0xFFF.
unsigned permissions(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// An entry name has three possible verdicts: an error, success without a value for metadata that
// is passed over, and success with the cleaned relative path.
TEST(UpdateArchiveNames, EachNameGetsItsVerdict) {
    const struct {
        std::string name;
        std::optional<std::string> path;  // nothing: skipped
        // When true the call must fail and `path` is not looked at.
        bool unsafe;
    } rows[] = {
        {"quorvale-agent", "quorvale-agent", false},
        {"a/./b//c", "a/b/c", false},
        {"pkg\\bin\\tool", "pkg/bin/tool", false},
        {"./", std::nullopt, false},
        {"", std::nullopt, false},
        {"__MACOSX/._quorvale-agent", std::nullopt, false},
        {".DS_Store", std::nullopt, false},
        {"pkg/._resource", std::nullopt, false},
        {"../evil", std::nullopt, true},
        {"/etc/x", std::nullopt, true},
        {"\\x", std::nullopt, true},
        {"C:\\x", std::nullopt, true},
        {"a/../../b", std::nullopt, true},
        {"a/b..c/..", std::nullopt, true},
        {"__MACOSX/../x", std::nullopt, true},
        {"dir/file:stream", std::nullopt, true},
    };
    // A .. component is refused wherever it stands, even in a/b..c/.. which would end at a, still
    // inside the folder. The refusal also goes before the metadata rule: __MACOSX/../x is an
    // error, although __MACOSX/._quorvale-agent is merely skipped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verdict = skip_archive_metadata(row.name);
        if (row.unsafe) {
            ASSERT_FALSE(verdict.ok());
            EXPECT_EQ(verdict.error().failure_kind(), protocol::UpdateFailureKind::verify);
            continue;
        }
        ASSERT_TRUE(verdict.ok()) << verdict.error().display();
        EXPECT_EQ(verdict.value(), row.path ? std::optional<fs::path>(*row.path) : std::nullopt);
    }
    // Quote and newline are escaped, so an entry name cannot spread the message over two lines or
    // end its quotes early.
    EXPECT_EQ(skip_archive_metadata("a\"b/\n/../x").error().display(),
              "invalid update package: unsafe archive entry: \"a\\\"b/\\n/../x\"");
}

// For the Unix host the mode is the upper 16 bits of the external attributes, with the file type
// still in it, 0120000 for a link. For host 0 the low attribute bits decide: 0x20 gives 0664 and
// 0x21, one more bit, gives 0444.
TEST(UpdateArchiveModes, ZipModesFollowTheHostSystem) {
    constexpr std::uint8_t kDos = 0;
    constexpr std::uint8_t kUnix = 3;
    constexpr std::uint8_t kNtfs = 10;
    const struct {
        std::uint8_t host;
        std::uint32_t external;
        std::string name;
        // Empty when the entry yields no mode, as with zero attributes from Unix or with the NTFS
        // host.
        std::optional<std::uint32_t> mode;
    } rows[] = {
        {kUnix, 0100755u << 16, "a", 0100755u},
        {kUnix, 0120777u << 16, "link", 0120777u},
        {kUnix, 0, "a", std::nullopt},
        {kDos, 0x20, "a", 0664u},
        {kDos, 0x21, "a", 0444u},
        {kDos, 0x10, "folder-without-slash", 0775u},
        {kDos, 0x10, "folder/", 0664u},
        {kNtfs, 0x20, "a", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name + " from host " + std::to_string(row.host));
        EXPECT_EQ(zip_entry_mode(row.host, row.external, row.name), row.mode);
    }
    // These five results fit (mode & 0755) | 0600: setuid and the write bits of group and others
    // go, the owner gets read and write. For 0444 the mask leaves 0444 and the owner bits make it
    // 0644.
    EXPECT_EQ(written_permissions(04755), 0755u);
    EXPECT_EQ(written_permissions(0400), 0600u);
    EXPECT_EQ(written_permissions(0444), 0644u);
    EXPECT_EQ(written_permissions(0777), 0755u) << "nobody but the owner may rewrite an installed file";
    EXPECT_EQ(written_permissions(0666), 0644u);
}

// A stored ZIP written byte by byte, so the test decides each entry's host and attributes.
struct ZipEntry {
    std::string name;
    std::string data;
    // The defaults describe a regular file of mode 0644 made on Unix, so a row spells out host and
    // attributes only where they matter.
    std::uint8_t host = 3;
    std::uint32_t external = 0100644u << 16;
};

// Computes the CRC-32 that ZIP records carry, bit by bit in its reflected form. Empty data, as for
// the folder entry, gives ~0xFFFFFFFF, which is 0.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // The bytes must be unsigned: a negative char would be sign-extended and disturb the upper 24
    // bits of the checksum.
    for (const unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones for a set lowest bit and zero otherwise, so the polynomial
        // is mixed in only when that bit is set.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends the low `bytes` bytes, least significant first, as ZIP stores its numbers: 0x04034b50
// becomes 50 4b 03 04. Higher bits are dropped, so a name length written in two bytes must stay
// below 65536.
void le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Builds two sequences in one pass: local headers with their data go straight to `out`, while the
// directory records gather in `central` until the last entry is done. Host and external attributes
// stand only in the directory record.
std::string zip_bytes(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string central;
    for (const auto& entry : entries) {
        // Taken before the header is appended, because the directory record points at the start of
        // that header.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(entry.data);
        const auto size = static_cast<std::uint32_t>(entry.data.size());
        // The fourth field is the method, 0 for stored, which is why the two sizes after the
        // checksum are the same number.
        le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
        le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, static_cast<std::uint32_t>(entry.name.size()), 2), le(out, 0, 2);
        out += entry.name + entry.data;
        // The host goes into the high byte of the version-made-by field: host 3 gives 0x0314, host
        // 0 gives 0x0014.
        le(central, 0x02014b50, 4), le(central, (static_cast<std::uint32_t>(entry.host) << 8) | 20, 2), le(central, 20, 2);
        le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
        le(central, crc, 4), le(central, size, 4), le(central, size, 4);
        le(central, static_cast<std::uint32_t>(entry.name.size()), 2), le(central, 0, 2), le(central, 0, 2);
        le(central, 0, 2), le(central, 0, 2), le(central, entry.external, 4), le(central, offset, 4);
        central += entry.name;
    }
    // Must be read before `central` is appended, while the size of `out` is still the place where
    // the directory starts.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    // The closing record states the entry count twice, for this disk and in total, then the
    // directory's size and offset, by which a reader finds the entries.
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2), le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(central.size()), 4), le(out, central_offset, 4), le(out, 0, 2);
    return out;
}

TEST(UpdateExtractZip, WritesOnlyPackageFilesWithTheirModes) {
    TempDir dir;
    const fs::path package = dir.path() / "agent.zip";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before extract_zip opens it.
    std::ofstream(package, std::ios::binary) << zip_bytes({
        {"__MACOSX/._quorvale-agent", "fork"},
        {".DS_Store", "finder"},
        {"pkg/", "", 3, 040755u << 16},
        {"pkg/quorvale-agent", "agent", 3, 0104755u << 16},
        {"pkg/readonly.txt", "dos", 0, 0x21},
        {"pkg/plain.txt", "no mode", 3, 0},
    });
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    ::umask(022);
    // The umask set just before makes the modes below independent of the shell that starts the
    // tests. It applies to the whole process.
    auto extracted = extract_zip(package, out);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(read_file(out / "pkg" / "quorvale-agent"), "agent");
    EXPECT_EQ(permissions(out / "pkg" / "quorvale-agent"), 0755u);
    // Attributes 0x21 mean 0444, and the owner's write bit makes that 0644.
    EXPECT_EQ(permissions(out / "pkg" / "readonly.txt"), 0644u);
    EXPECT_EQ(permissions(out / "pkg" / "plain.txt"), 0644u);  // 0666 before the mask
    EXPECT_FALSE(fs::exists(out / "__MACOSX"));
    EXPECT_FALSE(fs::exists(out / ".DS_Store"));
    // With the metadata left out, pkg is the only entry in the output folder, and package_root
    // answers with it rather than with the folder itself.
    EXPECT_EQ(package_root(out).value(), out / "pkg");
}

// In the first row a plain file comes ahead of the link, so looking at the first entry alone would
// not be enough.
TEST(UpdateExtractZip, RefusesLinksAndEscapingNames) {
    const struct {
        std::vector<ZipEntry> entries;
        std::string text;
    } rows[] = {
        {{{"a", "x"}, {"ln", "/etc/passwd", 3, 0120777u << 16}}, "invalid update package: archive entry ln is a link"},
        {{{"../evil", "x"}}, "invalid update package: unsafe archive entry: \"../evil\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        TempDir dir;
        const fs::path package = dir.path() / "agent.zip";
        std::ofstream(package, std::ios::binary) << zip_bytes(row.entries);
        const fs::path out = dir.path() / "out";
        fs::create_directories(out);
        auto extracted = extract_zip(package, out);
        ASSERT_FALSE(extracted.ok());
        EXPECT_EQ(extracted.error().display(), row.text);
        // This is where ../evil would land if it were joined to the output folder.
        EXPECT_FALSE(fs::exists(dir.path() / "evil"));
        EXPECT_FALSE(fs::exists(out / "ln"));
    }
    TempDir dir;
    std::ofstream(dir.path() / "bad.zip") << "not a zip at all";
    auto unreadable = extract_zip(dir.path() / "bad.zip", dir.path());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().display().starts_with("invalid update package: cannot read zip archive: "))
        << unreadable.error().display();
}

// A tar.gz made by Python's tarfile: (name, type, mode, data) per entry.
bool make_tar(const fs::path& out, const std::string& entries) {
    const fs::path script = out.parent_path() / "make.py";
    // `entries` is pasted in as Python source, so it can name tarfile constants and compute
    // contents. For a link the data is the target; a regular file's text is encoded as latin-1,
    // one byte for each code point up to 0xff; other kinds get a header without data.
    std::ofstream(script) << "import io, sys, tarfile\nt = tarfile.open(sys.argv[1], 'w:gz')\n"
                             "for name, kind, mode, data in [" << entries << "]:\n"
                             "    i = tarfile.TarInfo(name); i.mode = mode; i.type = kind\n"
                             "    if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE: i.linkname = data; t.addfile(i)\n"
                             "    elif kind == tarfile.REGTYPE: d = data.encode('latin-1'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
                             "    else: t.addfile(i)\n"
                             "t.close()\n";
    // Single quotes keep a path with spaces in one piece. Without python3 the status is not zero,
    // so the caller's assertion fails and the test is not skipped.
    return std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str()) == 0;
}

TEST(UpdateExtractTar, ModesAreMaskedAndSpecialEntriesRefused) {
    TempDir dir;
    const fs::path package = dir.path() / "agent.TGZ";
    ASSERT_TRUE(make_tar(package, "('pkg', tarfile.DIRTYPE, 0o700, ''),"
                                  "('pkg/quorvale-agent', tarfile.REGTYPE, 0o4755, 'agent'),"
                                  "('pkg/vezazazoz', tarfile.REGTYPE, 0o400, 'engine')"));
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    auto extracted = extract_tar_gz(package, out);
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(read_file(out / "pkg" / "quorvale-agent"), "agent");
    // The same results as for ZIP modes: 04755 loses setuid, and 0400 below gains the owner's
    // write bit.
    EXPECT_EQ(permissions(out / "pkg" / "quorvale-agent"), 0755u);
    EXPECT_EQ(permissions(out / "pkg" / "vezazazoz"), 0600u);

    // The hard link h follows the file it points to, so its type and not a missing target gets it
    // refused. Unknown flags are reported by their byte: 'Z' is 0x5a.
    const struct {
        std::string entries;
        std::string text;
    } rows[] = {
        {"('a', tarfile.SYMTYPE, 0o777, '/etc/passwd')",
         "invalid update package: archive entry \"a\" has an unsupported type (link or special file)"},
        {"('f', tarfile.REGTYPE, 0o644, 'x'), ('h', tarfile.LNKTYPE, 0o644, 'f')",
         "invalid update package: archive entry \"h\" has an unsupported type (link or special file)"},
        {"('fifo', tarfile.FIFOTYPE, 0o644, '')",
         "invalid update package: archive entry \"fifo\" has an unsupported type (link or special file)"},
        {"('dev', tarfile.CHRTYPE, 0o644, '')",
         "invalid update package: archive entry \"dev\" has an unsupported type (link or special file)"},
        {"('a/../../b', tarfile.REGTYPE, 0o644, 'x')", "invalid update package: unsafe archive entry: \"a/../../b\""},
        // libarchive reads a flag it does not know as a regular file.
        {"('f', tarfile.REGTYPE, 0o644, 'x'), ('z', b'Z', 0o644, '')",
         "invalid update package: archive entry \"z\" has an unknown type flag 0x5a"},
        {"('s', tarfile.GNUTYPE_SPARSE, 0o644, '')", "invalid update package: archive entry \"s\" has an unknown type flag 0x53"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        TempDir each;
        ASSERT_TRUE(make_tar(each.path() / "p.tar.gz", row.entries));
        const fs::path target = each.path() / "out";
        fs::create_directories(target);
        auto refused = extract_tar_gz(each.path() / "p.tar.gz", target);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), row.text);
        EXPECT_EQ(refused.error().failure_kind(), protocol::UpdateFailureKind::verify);
    }
}

// The allowance grows with the package between two bounds. 10 MiB may become 500 MiB, a factor of
// 50; 1000 bytes would get only 50000 and are lifted to the floor; 100 MiB would get 5000 MiB and
// are held at the upper limit.
TEST(UpdateExtractTar, APackageThatExpandsTooFarIsRefusedPartWay) {
    EXPECT_EQ(ExtractBudget(1000).limit(), kExtractedFloor);
    EXPECT_EQ(ExtractBudget(10ull << 20).limit(), 500ull << 20);
    EXPECT_EQ(ExtractBudget(100ull << 20).limit(), kExtractedSizeLimit);
    TempDir dir;
    const fs::path package = dir.path() / "bomb.tar.gz";
    ASSERT_TRUE(make_tar(package, "('pkg/quorvale-agent', tarfile.REGTYPE, 0o755, '\\0' * (70 << 20))"));
    // Below 1 MiB the factor of 50 yields less than 50 MiB, so the floor of 67108864 bytes, 64
    // MiB, is the limit in force, and the 70 MiB of zeros exceed it.
    ASSERT_LT(fs::file_size(package), 1u << 20);
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    auto refused = extract_tar_gz(package, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid update package: package expands beyond 67108864 bytes");
    EXPECT_TRUE(fs::is_empty(out)) << "refused before anything is written";
}

TEST(UpdateExtractTar, BrokenArchivesSayWhereTheyBroke) {
    TempDir dir;
    const fs::path package = dir.path() / "p.tar.gz";
    ASSERT_TRUE(make_tar(package, "('big', tarfile.REGTYPE, 0o644, 'x' * 200000)"));
    std::string bytes = read_file(package);
    // The header survives, the compressed data of the entry does not.
    std::string cut = bytes.substr(0, bytes.size() / 2);
    std::ofstream(dir.path() / "cut.tar.gz", std::ios::binary) << cut;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    // The archive opens normally, so the break shows up only while the entry's data is being
    // written out. Hence the message names the output file and the kind is storage, whereas the
    // junk file below is reported as an archive that cannot be read.
    auto broken = extract_tar_gz(dir.path() / "cut.tar.gz", out);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().display().starts_with("write " + (out / "big").string() + ": ")) << broken.error().display();
    EXPECT_EQ(broken.error().failure_kind(), protocol::UpdateFailureKind::storage);

    std::ofstream(dir.path() / "junk.tar.gz") << "plainly not gzip";
    auto junk = extract_tar_gz(dir.path() / "junk.tar.gz", out);
    ASSERT_FALSE(junk.ok());
    EXPECT_TRUE(junk.error().display().starts_with("invalid update package: cannot read tar.gz archive: "))
        << junk.error().display();
}

// The first bytes of this test program, which the package check takes for a program of this
// machine, followed by `tail`.
std::string extract_test_native_program(const std::string& tail) {
    // 64 bytes are the size of an ELF64 header. The string is sized first because read writes
    // straight into its buffer.
    std::string head(64, '\0');
    std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    return head + tail;
}

// `bytes` as a Python string literal whose code points are the bytes (read back as latin-1).
std::string extract_test_python_literal(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'";
    // Escaping every byte alike means quotes, backslashes and newlines need no special case. The
    // unsigned type keeps c >> 4 within 0 to 15, a valid index.
    for (const unsigned char c : bytes) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
    return out + "'";
}

// Runs the whole job: pick the format by file name, unpack below the staging folder, install
// beside the running program and answer with how to start again.
TEST(UpdateExtractPackage, TheJobRefusesUnknownTypesAndAnswersTheReExec) {
    TempDir dir;
    const fs::path target = dir.path() / "bin";
    fs::create_directories(target);
    // The argument with a space has to come back as one element, neither split nor quoted.
    const RunningProgram program{.executable = target / "quorvale-agent", .args = {"--server", "x y"}};
    std::ofstream(dir.path() / "agent.tar.bz2") << "x";
    auto refused = extract_package_task(dir.path() / "agent.tar.bz2", dir.path() / "staging", program);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid update package: unsupported archive type: agent.tar.bz2");

    // Different tails let the comparisons below notice if the two programs were mixed up.
    const std::string agent = extract_test_native_program("a");
    const std::string engine = extract_test_native_program("b");
    ASSERT_TRUE(make_tar(dir.path() / "Agent.Tar.Gz", "('quorvale-agent', tarfile.REGTYPE, 0o755, " +
                                                          extract_test_python_literal(agent) + "),"
                                                          "('vezazazoz', tarfile.REGTYPE, 0o755, " +
                                                          extract_test_python_literal(engine) + "),"
                                                          "('README', tarfile.REGTYPE, 0o644, 'c')"));
    auto done = extract_package_task(dir.path() / "Agent.Tar.Gz", dir.path() / "staging", program);
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(done->program, program.executable);
    EXPECT_EQ(done->args, program.args);
    EXPECT_TRUE(done->replace_process);
    EXPECT_TRUE(done->relaunch);
    EXPECT_EQ(read_file(target / "quorvale-agent"), agent);
    EXPECT_EQ(read_file(target / "vezazazoz"), engine);
    // README is unpacked but not installed: only the executables leave the staging folder.
    EXPECT_FALSE(fs::exists(target / "README"));
    EXPECT_TRUE(fs::exists(dir.path() / "staging" / "extract" / "README"));
}

}  // namespace
}  // namespace quorvale::agent::update::install
