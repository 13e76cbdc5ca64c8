// dns_message.cpp: the DNS message codec of multicast DNS.
// Reading never trusts a count or a length: each is checked against the bytes left first.
#include "link/discovery/dns_message.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/ascii.hpp"

namespace quorvale::link::discovery {
namespace {

// Braced, so that clang 14, which builds the fuzz target, accepts it as well.
template <typename E>
Err<E> fail(E error) {
    // The bare Err converts to a Result of whichever value type the caller returns, so an error
    // passes unchanged from a u16 read up to a whole message.
    return Err<E>{std::move(error)};
}


// DNS compares names without regard to ASCII letter case. The size check comes first because the
// loop indexes b with a's positions.
bool same_label(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
    }
    return true;
}

// Bytes the name takes uncompressed: one length byte per label plus its text, and the closing zero
// byte. {"_tcp", "local"} gives 5 + 6 + 1 = 12; the root name, which has no labels, gives 1.
std::size_t wire_length(const DnsName& name) {
    std::size_t length = 1;
    for (const auto& label : name) length += label.size() + 1;
    return length;
}

// A cursor over one packet, keeping pos_ at or below the packet's size. The integer and name reads
// check their bounds and report truncated; bytes() leaves that to its caller. Names need the whole
// packet from its first byte, because compression pointers count from there.
class Reader {
public:
    // Holds only a view: the packet must outlive the reader and the spans that bytes() hands out.
    explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

    std::size_t pos() const noexcept { return pos_; }
    // Relies on pos_ never passing the end; the unsigned subtraction would otherwise wrap to a
    // huge number and defeat the checks built on it.
    std::size_t left() const noexcept { return packet_.size() - pos_; }

    // Network byte order, high byte first: 0x01 0x02 reads as 258. On failure the position stays
    // put.
    Result<std::uint16_t, DnsErrc> u16() {
        if (left() < 2) return fail(DnsErrc::truncated);
        const auto value = static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
        pos_ += 2;
        return value;
    }
    // Two u16 reads, so a packet ending between the halves fails with the first half already
    // consumed.
    Result<std::uint32_t, DnsErrc> u32() {
        auto high = u16();
        if (!high) return fail(high.error());
        auto low = u16();
        if (!low) return fail(low.error());
        return (std::uint32_t{*high} << 16) | *low;
    }

    // A name that starts here, pointers followed. Each pointer must lead before the start of the
    // stretch of labels it ends, so every jump goes strictly backwards and no loop can form.
    Result<DnsName, DnsErrc> name() {
        // Works on the local cursor `at` and sets pos_ only on success, so a failed name leaves
        // the reader where it was.
        DnsName labels;
        std::size_t at = pos_;
        std::size_t stretch_start = pos_;
        // Counts the uncompressed length as wire_length does, starting at 1 for the closing zero
        // byte.
        std::size_t wire = 1;
        // Where reading goes on after the name: just behind the first pointer, whatever that
        // pointer leads to.
        std::size_t resume = 0;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (at >= packet_.size()) return fail(DnsErrc::truncated);
            const std::uint8_t length = packet_[at];
            // Two set top bits mark a pointer, and the other 14 bits are an offset from the start
            // of the packet. 0xC0 0x0C leads to offset 12, the first byte after the header.
            if ((length & 0xC0) == 0xC0) {
                if (at + 1 >= packet_.size()) return fail(DnsErrc::truncated);
                const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | packet_[at + 1];
                // A name starting at offset 40 may point to 39 at most. After a jump to 20 the
                // next pointer must lead below 20.
                if (target >= stretch_start) return fail(DnsErrc::bad_pointer);
                // Pointers that lead straight to other pointers add no label bytes, so the name
                // length limit would not stop a long chain of them; this cap does.
                if (++jumps > kMaxPointerJumps) return fail(DnsErrc::too_many_jumps);
                // Only the first pointer lies in the stretch the caller is reading. Later ones lie
                // in earlier parts of the packet and must not move the resume point.
                if (!jumped) resume = at + 2;
                jumped = true;
                at = stretch_start = target;
                continue;
            }
            // The top bits 01 and 10 are neither a plain label nor a pointer. Past this check,
            // length is at most 63.
            if ((length & 0xC0) != 0) return fail(DnsErrc::bad_label);
            if (length == 0) {
                // Without a jump the name ends after its zero byte; with one, that zero byte
                // belongs to an earlier name and the saved position counts.
                pos_ = jumped ? resume : at + 1;
                return labels;
            }
            // The label may end exactly at the packet's end here; the missing zero byte is then
            // caught at the top of the next round.
            if (at + 1 + length > packet_.size()) return fail(DnsErrc::truncated);
            wire += std::size_t{length} + 1;
            // Checked before the label is stored, so pointers reusing the same bytes cannot grow
            // the result beyond the limit.
            if (wire > kMaxNameBytes) return fail(DnsErrc::name_too_long);
            labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + at + 1), length);
            at += 1 + std::size_t{length};
        }
    }

    // The caller must have made sure that count is at most left(): subspan does not check it. The
    // view points into the packet, so whatever outlives the packet must be copied from it.
    std::span<const std::uint8_t> bytes(std::size_t count) {
        auto view = packet_.subspan(pos_, count);
        pos_ += count;
        return view;
    }

private:
    std::span<const std::uint8_t> packet_;
    std::size_t pos_ = 0;
};

// The type bitmaps after the name, or nothing when they are not in the form of RFC 4034.
std::optional<std::vector<std::uint16_t>> read_type_bitmaps(std::span<const std::uint8_t> bytes) {
    // Each block is a window number, a bitmap length and the bitmap, with the highest bit standing
    // for the lowest type. The bytes 00 05 40 00 00 00 40 give type 1 (byte 0, bit 1) and type 33
    // (byte 4, bit 1: 4 * 8 + 1).
    std::vector<std::uint16_t> types;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return std::nullopt;
        const std::size_t window = bytes[at];
        const std::size_t length = bytes[at + 1];
        at += 2;
        // A window covers 256 types, hence at most 32 bitmap bytes. The length is compared with
        // what is left after the two header bytes.
        if (length == 0 || length > 32 || bytes.size() - at < length) return std::nullopt;
        for (std::size_t i = 0; i < length; ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                if (bytes[at + i] & (0x80 >> bit)) types.push_back(static_cast<std::uint16_t>(window * 256 + i * 8 + bit));
            }
        }
        at += length;
    }
    // Windows may arrive out of order or repeated; the result is ascending and free of duplicates
    // either way.
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    return types;
}

Result<NsecData, DnsErrc> read_nsec(Reader& reader, std::size_t end) {
    auto next = reader.name();
    // The reader handed in by read_record ends where the record's data ends, so running out inside
    // the name means the data is malformed, not that the packet was cut off.
    if (!next) return fail(next.error() == DnsErrc::truncated ? DnsErrc::bad_rdata : next.error());
    if (reader.pos() > end) return fail(DnsErrc::bad_rdata);
    NsecData data{.next = std::move(*next)};
    // Some responders write bitmaps in another layout (a common one puts two zero bytes before
    // the first window). Nothing here reads the types, so such a bitmap reads as none rather
    // than costing the whole packet with the records beside it.
    data.types = read_type_bitmaps(reader.bytes(end - reader.pos())).value_or(std::vector<std::uint16_t>{});
    return data;
}

Result<TxtStrings, DnsErrc> read_txt(Reader& reader, std::size_t end) {
    TxtStrings txt;
    while (reader.pos() < end) {
        // The loop condition guarantees this one byte. Each string is a length byte and its text:
        // 03 'a' '=' '1' reads as "a=1", and a length of 0 gives an empty string.
        const std::size_t length = reader.bytes(1)[0];
        if (end - reader.pos() < length) return fail(DnsErrc::bad_rdata);
        const auto text = reader.bytes(length);
        txt.strings.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
    }
    // Empty data and one empty string mean the same: no entries.
    if (txt.strings.empty()) txt.strings.emplace_back();
    return txt;
}

// Expects a reader standing at the data, with `length` bytes present; read_record checks that
// first. This is why the fixed-size reads below need no check for truncation.
Result<Rdata, DnsErrc> read_rdata(Reader& reader, std::uint16_t type, std::size_t length) {
    const std::size_t end = reader.pos() + length;
    // A name inside the data must end exactly where the data does.
    auto name_to_end = [&]() -> Result<DnsName, DnsErrc> {
        auto name = reader.name();
        if (!name) return fail(name.error() == DnsErrc::truncated ? DnsErrc::bad_rdata : name.error());
        if (reader.pos() != end) return fail(DnsErrc::bad_rdata);
        return name;
    };
    switch (type) {
        case rr_type::a: {
            if (length != 4) return fail(DnsErrc::bad_rdata);
            Ipv4Bytes address{};
            std::ranges::copy(reader.bytes(4), address.begin());
            return Rdata{address};
        }
        case rr_type::aaaa: {
            if (length != 16) return fail(DnsErrc::bad_rdata);
            Ipv6Bytes address{};
            std::ranges::copy(reader.bytes(16), address.begin());
            return Rdata{address};
        }
        case rr_type::ptr: {
            auto name = name_to_end();
            if (!name) return fail(name.error());
            return Rdata{std::move(*name)};
        }
        case rr_type::srv: {
            // Three 16-bit fields take 6 bytes and the shortest target, the root name, takes 1.
            // The check also makes the three unchecked reads valid.
            if (length < 7) return fail(DnsErrc::bad_rdata);
            SrvData srv;
            srv.priority = *reader.u16();
            srv.weight = *reader.u16();
            srv.port = *reader.u16();
            auto target = name_to_end();
            if (!target) return fail(target.error());
            srv.target = std::move(*target);
            return Rdata{std::move(srv)};
        }
        case rr_type::txt: {
            auto strings = read_txt(reader, end);
            if (!strings) return fail(strings.error());
            return Rdata{std::move(*strings)};
        }
        case rr_type::nsec: {
            auto nsec = read_nsec(reader, end);
            if (!nsec) return fail(nsec.error());
            return Rdata{std::move(*nsec)};
        }
        // Data of other types is copied out untouched, so an unfamiliar record does not fail the
        // message and can be written back with the same bytes.
        default: {
            const auto raw = reader.bytes(length);
            return Rdata{RawData(raw.begin(), raw.end())};
        }
    }
}

Result<ResourceRecord, DnsErrc> read_record(Reader& reader, std::span<const std::uint8_t> packet) {
    auto name = reader.name();
    if (!name) return fail(name.error());
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes, so the reads up to the
    // length cannot fail.
    if (reader.left() < 10) return fail(DnsErrc::truncated);
    ResourceRecord record{.name = std::move(*name)};
    record.type = *reader.u16();
    const std::uint16_t klass = *reader.u16();
    // Multicast DNS uses the class's top bit in a record as the cache-flush flag. It is split off
    // here so that klass compares as a plain class, and write_record joins the two again.
    record.klass = klass & ~kClassTopBit;
    record.cache_flush = (klass & kClassTopBit) != 0;
    record.ttl = *reader.u32();
    const std::uint16_t length = *reader.u16();
    if (reader.left() < length) return fail(DnsErrc::truncated);
    // The data is read against the whole packet (its names may point back into it) but must not
    // reach past its own length.
    Reader data_reader(packet.first(reader.pos() + length));
    // Moves to the data without cutting off the front: the skipped bytes must stay in view as
    // targets of compression pointers.
    data_reader.bytes(reader.pos());
    auto data = read_rdata(data_reader, record.type, length);
    if (!data) return fail(data.error());
    record.data = std::move(*data);
    // The outer reader advances by the declared length, whatever data_reader consumed, so the next
    // record starts at the right byte.
    reader.bytes(length);
    return record;
}

// Writing ------------------------------------------------------------------------------------

class Writer {
public:
    // Open to the record writers, which append raw data and patch the length field. Offsets in
    // suffixes_ count from its start, so one Writer serves one message and nothing may be inserted
    // before bytes already written.
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t value) { out.push_back(value); }
    void u16(std::uint16_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value & 0xFFFF));
    }
    void bytes(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

    Result<void, DnsErrc> name(const DnsName& name, bool compress) {
        for (const auto& label : name) {
            // The whole name is checked before its first byte is written. An empty label would
            // read back as the end of the name, and a longer one could not be told from a pointer
            // by its length byte.
            if (label.empty() || label.size() > kMaxLabelBytes) return fail(DnsErrc::bad_label);
        }
        if (wire_length(name) > kMaxNameBytes) return fail(DnsErrc::name_too_long);
        for (std::size_t i = 0; i < name.size(); ++i) {
            // Suffixes are matched byte for byte, so reading the packet back gives the same letters.
            // Length-prefixed like the wire form: labels may hold any byte, a separator could collide.
            std::string key;
            // The key covers label i and all after it, so the longest suffix already written is
            // found first. With "a.local" written at offset 12, "local" is known at 14, and
            // "b.local" becomes 01 'b' C0 0E.
            for (std::size_t j = i; j < name.size(); ++j) {
                key += static_cast<char>(name[j].size());
                key += name[j];
            }
            if (compress) {
                if (auto found = suffixes_.find(key); found != suffixes_.end()) {
                    u16(static_cast<std::uint16_t>(0xC000 | found->second));
                    // A pointer ends the name, so no zero byte follows it.
                    return {};
                }
                // A pointer has 14 bits for the offset. Suffixes further back in a large message
                // are not remembered and are written out in full.
                if (out.size() < 0x3FFF) suffixes_.emplace(std::move(key), out.size());
            }
            u8(static_cast<std::uint8_t>(name[i].size()));
            bytes(name[i]);
        }
        u8(0);
        return {};
    }

private:
    // Suffix, as length-prefixed labels, to the offset of its first occurrence in out. Names
    // written without compression neither use it nor add to it.
    std::map<std::string, std::size_t> suffixes_;
};

// The form is chosen by what the variant holds, not by the record's type number, so whoever builds
// a record must keep the two in agreement.
Result<void, DnsErrc> write_rdata(Writer& writer, const Rdata& data) {
    struct Visit {
        Writer& writer;
        Result<void, DnsErrc> operator()(const RawData& raw) {
            writer.out.insert(writer.out.end(), raw.begin(), raw.end());
            return {};
        }
        Result<void, DnsErrc> operator()(const Ipv4Bytes& address) {
            writer.out.insert(writer.out.end(), address.begin(), address.end());
            return {};
        }
        Result<void, DnsErrc> operator()(const Ipv6Bytes& address) {
            writer.out.insert(writer.out.end(), address.begin(), address.end());
            return {};
        }
        Result<void, DnsErrc> operator()(const DnsName& name) { return writer.name(name, true); }
        Result<void, DnsErrc> operator()(const SrvData& srv) {
            writer.u16(srv.priority);
            writer.u16(srv.weight);
            writer.u16(srv.port);
            return writer.name(srv.target, true);
        }
        Result<void, DnsErrc> operator()(const TxtStrings& txt) {
            // With no strings a single zero byte is written, the same as for one empty string;
            // read_txt turns it into one empty string.
            if (txt.strings.empty()) writer.u8(0);
            for (const auto& text : txt.strings) {
                if (text.size() > 255) return fail(DnsErrc::bad_txt);
                writer.u8(static_cast<std::uint8_t>(text.size()));
                writer.bytes(text);
            }
            return {};
        }
        Result<void, DnsErrc> operator()(const NsecData& nsec) {
            // Written without compression, as resolvers that check NSEC expect.
            if (auto done = writer.name(nsec.next, false); !done) return done;
            // The map starts each bitmap zeroed and yields the windows in ascending order, as the
            // NSEC format requires, whatever the order of nsec.types.
            std::map<std::uint8_t, std::array<std::uint8_t, 32>> windows;
            for (const auto type : nsec.types) {
                auto& bitmap = windows[static_cast<std::uint8_t>(type >> 8)];
                // Type 33 falls into window 0, byte 33 / 8 = 4, mask 0x80 >> 1 = 0x40.
                bitmap[(type & 0xFF) / 8] |= static_cast<std::uint8_t>(0x80 >> (type % 8));
            }
            for (const auto& [window, bitmap] : windows) {
                // Trailing zero bytes are left out. A window exists only because some type set a
                // bit in it, so the length stays at least 1, which read_type_bitmaps insists on.
                std::size_t length = 32;
                while (length > 0 && bitmap[length - 1] == 0) --length;
                writer.u8(window);
                writer.u8(static_cast<std::uint8_t>(length));
                writer.out.insert(writer.out.end(), bitmap.begin(), bitmap.begin() + static_cast<std::ptrdiff_t>(length));
            }
            return {};
        }
    };
    return std::visit(Visit{writer}, data);
}

Result<void, DnsErrc> write_record(Writer& writer, const ResourceRecord& record) {
    if (auto done = writer.name(record.name, true); !done) return done;
    writer.u16(record.type);
    writer.u16(static_cast<std::uint16_t>((record.klass & ~kClassTopBit) | (record.cache_flush ? kClassTopBit : 0)));
    writer.u32(record.ttl);
    const std::size_t length_at = writer.out.size();
    // Holds the place of the data length, which is known only after writing because names in the
    // data may be compressed. It is overwritten below, so the offsets of later bytes do not shift.
    writer.u16(0);
    if (auto done = write_rdata(writer, record.data); !done) return done;
    // The 2 takes off the length field itself, which does not count as data.
    const std::size_t length = writer.out.size() - length_at - 2;
    if (length > 0xFFFF) return fail(DnsErrc::bad_rdata);
    writer.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    writer.out[length_at + 1] = static_cast<std::uint8_t>(length & 0xFF);
    return {};
}

}  // namespace

Result<DnsName, std::string> name_from_text(std::string_view text) {
    // One closing dot is optional: "a.local." and "a.local" give the same name, and both "" and
    // "." give the root. A second closing dot, or two in a row as in "a..b", leaves an empty label
    // and fails.
    if (text.ends_with('.')) text.remove_suffix(1);
    DnsName name;
    if (text.empty()) return name;
    std::size_t start = 0;
    for (;;) {
        // Every dot separates; there is no escape for a dot inside a label.
        const std::size_t dot = text.find('.', start);
        const auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return fail(std::string("empty label in name"));
        if (label.size() > kMaxLabelBytes) return fail(std::string("label longer than 63 bytes"));
        name.emplace_back(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (wire_length(name) > kMaxNameBytes) return fail(std::string("name longer than 255 bytes"));
    return name;
}

std::string name_text(const DnsName& name) {
    std::string text;
    for (const auto& label : name) {
        text += label;
        text += '.';
    }
    // Each label brings its own closing dot, so only the root name, which has no labels, needs a
    // special case.
    return text.empty() ? std::string(".") : text;
}

bool same_name(const DnsName& a, const DnsName& b) {
    // Names with different numbers of labels are unequal. Unlike the suffix lookup in
    // Writer::name, letter case is ignored here.
    return std::ranges::equal(a, b, [](const std::string& x, const std::string& y) { return same_label(x, y); });
}

std::string_view dns_error_text(DnsErrc errc) {
    // Without a default case, a compiler that warns about unhandled enumerators can point out a
    // new one. The limits are spelled out in the texts and must be changed along with the
    // constants.
    switch (errc) {
        case DnsErrc::too_large: return "DNS message larger than 9000 bytes";
        case DnsErrc::truncated: return "DNS message truncated";
        case DnsErrc::bad_count: return "DNS message counts exceed its length";
        case DnsErrc::bad_label: return "DNS name with an invalid label";
        case DnsErrc::name_too_long: return "DNS name longer than 255 bytes";
        case DnsErrc::bad_pointer: return "DNS name compression pointer does not lead backwards";
        case DnsErrc::too_many_jumps: return "DNS name with too many compression pointers";
        case DnsErrc::bad_rdata: return "DNS record data does not match its type or length";
        case DnsErrc::bad_txt: return "DNS TXT string longer than 255 bytes";
    }
    return "DNS message error";
}

Result<DnsMessage, DnsErrc> parse_message(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxPacketBytes) return fail(DnsErrc::too_large);
    // The header is six 16-bit fields, so after this check the six reads below cannot fail.
    if (packet.size() < 12) return fail(DnsErrc::truncated);
    Reader reader(packet);
    DnsMessage message;
    message.id = *reader.u16();
    message.flags = *reader.u16();
    const std::size_t questions = *reader.u16();
    const std::size_t answers = *reader.u16();
    const std::size_t authorities = *reader.u16();
    const std::size_t additionals = *reader.u16();
    // A question takes at least 5 bytes and a record 11: refuse counts the packet cannot hold
    // before reserving anything for them.
    if (questions * 5 + (answers + authorities + additionals) * 11 > reader.left()) return fail(DnsErrc::bad_count);

    message.questions.reserve(questions);
    for (std::size_t i = 0; i < questions; ++i) {
        auto name = reader.name();
        if (!name) return fail(name.error());
        if (reader.left() < 4) return fail(DnsErrc::truncated);
        Question question{.name = std::move(*name)};
        question.type = *reader.u16();
        const std::uint16_t klass = *reader.u16();
        // In a question the same top bit asks for a unicast response, whereas in a record it is
        // the cache-flush flag.
        question.klass = klass & ~kClassTopBit;
        question.unicast_response = (klass & kClassTopBit) != 0;
        message.questions.push_back(std::move(question));
    }
    // The sections follow one another on the wire in exactly this order. One bad record fails the
    // whole message, and bytes left after the last record are ignored.
    for (auto [section, count] : {std::pair{&message.answers, answers}, std::pair{&message.authorities, authorities},
                                  std::pair{&message.additionals, additionals}}) {
        section->reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto record = read_record(reader, packet);
            if (!record) return fail(record.error());
            section->push_back(std::move(*record));
        }
    }
    return message;
}

Result<std::vector<std::uint8_t>, DnsErrc> encode_message(const DnsMessage& message) {
    for (const auto count : {message.questions.size(), message.answers.size(), message.authorities.size(),
                             message.additionals.size()}) {
        // The header holds each count in 16 bits; a larger one would be cut by the casts below and
        // no longer match the records written.
        if (count > 0xFFFF) return fail(DnsErrc::too_large);
    }
    Writer writer;
    writer.u16(message.id);
    writer.u16(message.flags);
    writer.u16(static_cast<std::uint16_t>(message.questions.size()));
    writer.u16(static_cast<std::uint16_t>(message.answers.size()));
    writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
    writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
    for (const auto& question : message.questions) {
        if (auto done = writer.name(question.name, true); !done) return fail(done.error());
        writer.u16(question.type);
        writer.u16(static_cast<std::uint16_t>((question.klass & ~kClassTopBit) |
                                              (question.unicast_response ? kClassTopBit : 0)));
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& record : *section) {
            if (auto done = write_record(writer, record); !done) return fail(done.error());
            // Checked after each record, so an oversized message stops early instead of being
            // built to its end.
            if (writer.out.size() > kMaxPacketBytes) return fail(DnsErrc::too_large);
        }
    }
    // Still needed for a message without records, whose questions alone may exceed the limit.
    if (writer.out.size() > kMaxPacketBytes) return fail(DnsErrc::too_large);
    // Returning a member does not move it by itself; without std::move the buffer would be copied.
    return std::move(writer.out);
}

}  // namespace quorvale::link::discovery
