/*
 * Pins down how the DNS message code reads and writes packets. The helpers at the top build
 * packets byte by byte, so a test can send parse_message input that the encoder would refuse to
 * write, and offsets in the tests are counted from the start of the packet, with the first name at
 * 12. The tests then check accepted packets, the exact error for refused ones, and what
 * encode_message writes or refuses. The last test replays stored fuzz inputs through
 * check_dns_round_trip.
 */
#include "link/discovery/dns_message.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "dns_message_check.hpp"

namespace quorvale::link::discovery {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the 12-byte header: ID zero, the flags high byte first, then the four counts. Each count
// gets only its low byte, so a value passed here must stay at or below 255; 256 would be written
// as 0.
Bytes dns_header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                 std::uint16_t flags = 0) {
    return {0,    0,    static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags & 0xFF),
            0,    static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
            0,    static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

// Joins the parts in order with nothing between them, so an offset in the result is the sum of the
// sizes before it.
Bytes dns_cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Writes one length byte and the text, without the closing root label and without a limit check.
// That lets the malformed rows build illegal labels: 64 characters give the length byte 0x40.
Bytes dns_label(std::string_view text) {
    Bytes out{static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// For names known to be valid: value() is taken unchecked, so tests of bad text call
// name_from_text directly.
DnsName dns_name(std::string_view text) { return name_from_text(text).value(); }

TEST(DnsMessage, ReadsAQuestionWithItsUnicastBit) {
    // After the three labels come the root label 0, type 12 (PTR) and class 0x8001. The top class
    // bit asks for a unicast reply and must be split off, leaving klass equal to kClassIn.
    const Bytes packet = dns_cat({dns_header(1, 0), dns_label("_quorvale"), dns_label("_tcp"), dns_label("local"),
                                  Bytes{0, 0, 12, 0x80, 1}});
    auto message = parse_message(packet);
    ASSERT_TRUE(message.ok());
    ASSERT_EQ(message->questions.size(), 1u);
    EXPECT_EQ(name_text(message->questions[0].name), "_quorvale._tcp.local.");
    EXPECT_EQ(message->questions[0].type, rr_type::ptr);
    EXPECT_EQ(message->questions[0].klass, kClassIn);
    EXPECT_TRUE(message->questions[0].unicast_response);
    EXPECT_FALSE(message->is_response());
}

// Encodes a full service announcement, looks into the bytes for compression and the NSEC bitmap,
// then parses it again. The byte checks are needed because a round trip alone would also pass with
// names written out in full.
TEST(DnsMessage, WritesCompressedNamesThatReadBack) {
    DnsMessage message{.flags = kFlagResponse | kFlagAuthoritative};
    message.answers.push_back({.name = dns_name("_quorvale._tcp.local"), .type = rr_type::ptr, .ttl = 4500,
                               .data = dns_name("0123456789ab._quorvale._tcp.local")});
    message.additionals.push_back({.name = dns_name("0123456789ab._quorvale._tcp.local"), .type = rr_type::srv,
                                   .cache_flush = true, .ttl = 120,
                                   .data = SrvData{.port = 17800, .target = dns_name("0123456789ab.local")}});
    message.additionals.push_back({.name = dns_name("0123456789ab._quorvale._tcp.local"), .type = rr_type::txt,
                                   .cache_flush = true, .ttl = 4500, .data = TxtStrings{{"fp=ab", "plat="}}});
    message.additionals.push_back({.name = dns_name("0123456789ab.local"), .type = rr_type::a, .cache_flush = true,
                                   .ttl = 120, .data = Ipv4Bytes{192, 168, 1, 5}});
    message.additionals.push_back({.name = dns_name("0123456789ab.local"), .type = rr_type::nsec, .cache_flush = true,
                                   .ttl = 120,
                                   .data = NsecData{.next = dns_name("0123456789ab.local"), .types = {1, 28}}});
    auto bytes = encode_message(message);
    ASSERT_TRUE(bytes.ok());
    // The PTR data points back to its owner name's suffix: "0123456789ab" then a pointer to offset 12.
    const Bytes ptr_data = dns_cat({dns_label("0123456789ab"), Bytes{0xC0, 12}});
    EXPECT_NE(std::search(bytes->begin(), bytes->end(), ptr_data.begin(), ptr_data.end()), bytes->end());
    // "_quorvale" is written once in full and "local" twice (the NSEC's name is never
    // compressed): every other use is a pointer.
    for (const auto& [label, times] : {std::pair{"_quorvale", 1u}, std::pair{"local", 2u}}) {
        // The length byte is part of the search pattern, so a hit is a whole label as written on
        // the wire and not the same letters inside a longer one.
        const Bytes wire = dns_label(label);
        std::size_t found = 0;
        // Stepping on by one after each hit keeps the search from finding the same place again;
        // the loop ends when std::search returns end().
        for (auto at = bytes->begin();
             (at = std::search(at, bytes->end(), wire.begin(), wire.end())) != bytes->end(); ++at) {
            ++found;
        }
        EXPECT_EQ(found, times) << label;
    }
    auto read = parse_message(*bytes);
    ASSERT_TRUE(read.ok()) << dns_error_text(read.error());
    // Compares the whole message, so flags, lifetimes, cache-flush bits and the order of records
    // must survive as well as the names.
    EXPECT_EQ(*read, message);
    // The NSEC bitmap is window 0, 4 bytes: A (bit 1) and AAAA (bit 28).
    const Bytes bitmap{0, 4, 0x40, 0, 0, 0x08};
    EXPECT_NE(std::search(bytes->begin(), bytes->end(), bitmap.begin(), bitmap.end()), bytes->end());
}

// Each row breaks one rule and names the error expected for it, so a packet that is refused for
// another reason fails the test too.
TEST(DnsMessage, RefusesMalformedPackets) {
    // Type 1 (A) and class 1 (IN), the four bytes that complete a question after its name.
    const Bytes question_tail{0, 1, 0, 1};
    // Type A, class IN and a lifetime of 120 seconds. The data length is left out, so each row
    // adds its own.
    const Bytes record_a_head{0, 1, 0, 1, 0, 0, 0, 120};
    std::string long_label(64, 'x');
    Bytes long_name;
    // Five labels of 61 bytes each make 305 bytes; the row adds the root label for 306, over the
    // 255 bytes a DNS name may take. Each label is legal by itself, so only the total is wrong.
    for (int i = 0; i < 5; ++i) long_name = dns_cat({long_name, dns_label(std::string(60, 'n'))});
    // Two labels of 63 bytes whose contents are a chain of pointers, each to the one before; the
    // second question starts at the last of them: 62 jumps, every one backwards.
    Bytes chain(129, 0);
    chain[0] = 63;
    chain[64] = 63;
    std::vector<std::size_t> pointers;
    // Pointers take two bytes, hence the step of 2. Each label holds 31 of them, and the second
    // run starts at 77 to step over the length byte at 76.
    for (std::size_t at = 14; at <= 74; at += 2) pointers.push_back(at);
    for (std::size_t at = 77; at <= 137; at += 2) pointers.push_back(at);
    std::size_t previous = 13;  // a root label
    for (const auto at : pointers) {
        // Subtracting 12 turns a packet offset into an index in chain. All targets are below 256,
        // so the first byte is just the pointer mark 0xC0 and the second holds the whole offset.
        chain[at - 12] = 0xC0;
        chain[at - 11] = static_cast<std::uint8_t>(previous);
        previous = at;
    }
    // The second question's name is a single pointer to offset 137, the last one in the chain. Its
    // type and class are added in the row below.
    const Bytes jumps = dns_cat({dns_header(2, 0), chain, question_tail,
                                 Bytes{0xC0, static_cast<std::uint8_t>(previous)}});
    const struct {
        const char* name;
        Bytes packet;
        DnsErrc error;
    } rows[] = {
        {"shorter than a header", Bytes{0, 0, 0, 0, 0}, DnsErrc::truncated},
        {"larger than 9000 bytes", Bytes(9001, 0), DnsErrc::too_large},
        {"question count the bytes cannot hold", dns_header(200, 0), DnsErrc::bad_count},
        {"record count the bytes cannot hold", dns_cat({dns_header(0, 255, 255, 255), Bytes(20, 0)}), DnsErrc::bad_count},
        {"label runs past the end", dns_cat({dns_header(1, 0), Bytes{10, 'a', 'b', 0, 0, 0}}), DnsErrc::truncated},
        {"question without its type", dns_cat({dns_header(1, 0), dns_label("a"), Bytes{0, 0, 1, 0}}), DnsErrc::truncated},
        {"pointer to itself", dns_cat({dns_header(1, 0), Bytes{0xC0, 12}, question_tail}), DnsErrc::bad_pointer},
        {"pointer forward", dns_cat({dns_header(1, 0), Bytes{0xC0, 18}, question_tail, Bytes{0}}), DnsErrc::bad_pointer},
        {"two pointers in a loop",
         dns_cat({dns_header(2, 0), dns_label("a"), Bytes{0xC0, 22}, question_tail, Bytes{1, 'b', 0xC0, 12}, question_tail}),
         DnsErrc::bad_pointer},
        {"label of 64 bytes", dns_cat({dns_header(1, 0), dns_label(long_label), Bytes{0}, question_tail}), DnsErrc::bad_label},
        {"reserved label type", dns_cat({dns_header(1, 0), Bytes{0x41, 'a', 0}, question_tail}), DnsErrc::bad_label},
        {"name of 306 bytes", dns_cat({dns_header(1, 0), long_name, Bytes{0}, question_tail}), DnsErrc::name_too_long},
        {"sixty-two jumps", dns_cat({jumps, question_tail}), DnsErrc::too_many_jumps},
        {"record data past the end", dns_cat({dns_header(0, 1), Bytes{0}, record_a_head, Bytes{0, 9, 1, 2, 3, 4}}),
         DnsErrc::truncated},
        {"A record of 3 bytes", dns_cat({dns_header(0, 1), Bytes{0}, record_a_head, Bytes{0, 3, 1, 2, 3}}),
         DnsErrc::bad_rdata},
        {"PTR name runs past its data",
         dns_cat({dns_header(0, 1), Bytes{0}, Bytes{0, 12, 0, 1, 0, 0, 0, 1, 0, 2}, dns_label("a"), Bytes{0}}),
         DnsErrc::bad_rdata},
        {"PTR data longer than its name",
         dns_cat({dns_header(0, 1), Bytes{0}, Bytes{0, 12, 0, 1, 0, 0, 0, 1, 0, 4}, dns_label("a"), Bytes{0, 7}}),
         DnsErrc::bad_rdata},
        {"SRV of 6 bytes",
         dns_cat({dns_header(0, 1), Bytes{0}, Bytes{0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80}}),
         DnsErrc::bad_rdata},
        {"TXT string past its data",
         dns_cat({dns_header(0, 1), Bytes{0}, Bytes{0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'}}), DnsErrc::bad_rdata},
        {"NSEC name runs past its data",
         dns_cat({dns_header(0, 1), Bytes{0}, Bytes{0, 47, 0, 1, 0, 0, 0, 1, 0, 2}, dns_label("a"), Bytes{0}}),
         DnsErrc::bad_rdata},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto message = parse_message(row.packet);
        // ASSERT stops the whole test at the first packet that is accepted, because there is no
        // error to read then. A wrong error code only fails its own row.
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.error(), row.error) << dns_error_text(message.error());
    }
}

TEST(DnsMessage, FollowsPointersBackwardsAndKeepsTrailingBytes) {
    // The answer's name points at the question's; its PTR data adds a label before that pointer.
    const Bytes packet = dns_cat({dns_header(1, 1, 0, 0, kFlagResponse), dns_label("_quorvale"), dns_label("_tcp"),
                                  dns_label("local"), Bytes{0, 0, 12, 0, 1}, Bytes{0xC0, 12, 0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 6},
                                  dns_label("abc"), Bytes{0xC0, 12}, Bytes{0xEE, 0xEE}});
    auto message = parse_message(packet);
    ASSERT_TRUE(message.ok()) << dns_error_text(message.error());
    ASSERT_EQ(message->answers.size(), 1u);
    const auto& answer = message->answers[0];
    EXPECT_EQ(name_text(answer.name), "_quorvale._tcp.local.");
    EXPECT_EQ(answer.ttl, 4500u);
    EXPECT_EQ(name_text(std::get<DnsName>(answer.data)), "abc._quorvale._tcp.local.");
}

TEST(DnsMessage, UnknownTypesStayRawAndEmptyTxtIsOneEmptyString) {
    // Type 99 has no decoder, so its three bytes come back unchanged. The TXT record has a data
    // length of 0 and the class 0x8001, whose top bit in a record means cache flush rather than a
    // unicast reply.
    const Bytes packet = dns_cat({dns_header(0, 2), Bytes{0}, Bytes{0, 99, 0, 1, 0, 0, 0, 1, 0, 3, 7, 8, 9}, Bytes{0},
                                  Bytes{0, 16, 0x80, 1, 0, 0, 0, 1, 0, 0}});
    auto message = parse_message(packet);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(std::get<RawData>(message->answers[0].data), (RawData{7, 8, 9}));
    EXPECT_EQ(std::get<TxtStrings>(message->answers[1].data), TxtStrings{{""}});
    EXPECT_TRUE(message->answers[1].cache_flush);
}

// A bitmap in another layout than RFC 4034's (here two zero bytes before the window, as one
// common responder writes it) must not cost the packet: it reads as no types.
TEST(DnsMessage, UnreadableNsecBitmapReadsAsNoTypes) {
    // Type 47 (NSEC), class IN with the cache-flush bit, and a lifetime of 4500; the data length
    // follows per row.
    const Bytes nsec_head{0, 47, 0x80, 1, 0, 0, 0x11, 0x94};
    const struct {
        const char* name;
        Bytes bitmaps;
        std::vector<std::uint16_t> types;
    } rows[] = {
        {"RFC 4034 form", {0, 4, 0, 0, 0, 8}, {28}},
        {"two zero bytes first", {0, 0, 0, 4, 0, 0, 0, 8}, {}},
        {"window of 33 bytes", dns_cat({Bytes{0, 33}, Bytes(33, 0xFF)}), {}},
        {"window cut short", {0, 4, 0x40}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The 2 extra bytes are the pointer that stands for the NSEC's next name, so the 6 bitmap
        // bytes of the first row give a data length of 8.
        const auto length = static_cast<std::uint8_t>(row.bitmaps.size() + 2);
        // A good A record comes first, so the test can see that an unreadable bitmap leaves the
        // other records intact.
        const Bytes packet = dns_cat({dns_header(0, 2, 0, 0, kFlagResponse), dns_label("h"), dns_label("local"), Bytes{0},
                                      Bytes{0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 0, 0, 2}, Bytes{0xC0, 12}, nsec_head,
                                      Bytes{0, length, 0xC0, 12}, row.bitmaps});
        auto message = parse_message(packet);
        ASSERT_TRUE(message.ok()) << dns_error_text(message.error());
        ASSERT_EQ(message->answers.size(), 2u);
        EXPECT_EQ(std::get<Ipv4Bytes>(message->answers[0].data), (Ipv4Bytes{10, 0, 0, 2}));
        EXPECT_EQ(std::get<NsecData>(message->answers[1].data).types, row.types);
    }
}

TEST(DnsMessage, NamesFromText) {
    // The closing dot is optional on input and present in the output. Letter case is kept in the
    // text and ignored by same_name.
    EXPECT_EQ(name_text(dns_name("a.B.local.")), "a.B.local.");
    EXPECT_TRUE(same_name(dns_name("A.b.LOCAL"), dns_name("a.B.local.")));
    EXPECT_FALSE(same_name(dns_name("a.local"), dns_name("a.b.local")));
    EXPECT_FALSE(name_from_text("a..local").ok());
    EXPECT_FALSE(name_from_text(std::string(64, 'x') + ".local").ok());
}

TEST(DnsMessage, WritingRefusesWhatCannotBeSent) {
    DnsMessage too_long_txt;
    // A TXT string has a one-byte length, so 255 is the longest that can be written and 256 must
    // be refused, not cut.
    too_long_txt.answers.push_back({.name = dns_name("a.local"), .type = rr_type::txt, .data = TxtStrings{{std::string(256, 'x')}}});
    EXPECT_EQ(encode_message(too_long_txt).error(), DnsErrc::bad_txt);
    DnsMessage empty_label;
    // The labels are given directly because name_from_text refuses an empty one. On the wire it
    // would be a zero byte, which ends the name early.
    empty_label.questions.push_back({.name = DnsName{"a", "", "local"}, .type = rr_type::a});
    EXPECT_EQ(encode_message(empty_label).error(), DnsErrc::bad_label);
    DnsMessage too_big;
    // Each string takes 256 bytes with its length byte, so 40 of them are 10240 bytes, over the
    // 9000-byte limit however well the names compress.
    for (int i = 0; i < 40; ++i) {
        too_big.answers.push_back({.name = dns_name("a.local"), .type = rr_type::txt,
                                   .data = TxtStrings{{std::string(255, 'x')}}});
    }
    EXPECT_EQ(encode_message(too_big).error(), DnsErrc::too_large);
}

// Every input the fuzzer kept must still be refused cleanly or survive the round trip.
TEST(DnsMessage, FuzzCorpusReplays) {
    const std::filesystem::path corpus = QUORVALE_DNS_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const Bytes packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(check_dns_round_trip(packet), std::nullopt);
        ++replayed;
    }
    // Without this an empty directory would pass, as the loop would have checked nothing.
    EXPECT_GT(replayed, 0u) << "the corpus is empty";
}

}  // namespace
}  // namespace quorvale::link::discovery
