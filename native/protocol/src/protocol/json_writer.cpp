// json_writer.cpp: the compact JSON writer shared by every record and JSON value of the system.
// Doubles go through std::to_chars (shortest round trip) and are laid out without a '+' exponent;
// every text that shows a double (the JSON writer, plain decimals, error texts) starts from these digits.
#include "protocol/json_writer.hpp"

#include "protocol/json_check.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace quorvale::protocol::json_writer {

namespace {

// 1 where a byte must be escaped inside a JSON string.
constexpr std::array<bool, 256> make_escape_table() {
    // Bytes from 0x80 up stay false, so the bytes of a multi-byte UTF-8 character pass through
    // unescaped.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}
constexpr auto kNeedsEscape = make_escape_table();

void escape(std::string& out, unsigned char c) {
    constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: {
            const char seq[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            // `seq` has no terminating zero, so its length must be passed.
            out.append(seq, sizeof seq);
        }
    }
}

template <typename Int>
void integer(std::string& out, Int number) {
    // 24 bytes hold the longest 64-bit value, 20 characters with or without a sign, so to_chars
    // cannot run out of room and `ec` is left unread.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    out.append(buf, end);
}

}  // namespace

// Copies unescaped stretches in one piece: `run` marks the first byte not yet written, and each
// escaped byte flushes the stretch before it. For a"b that appends a, then \", then b in the final
// append.
void string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!kNeedsEscape[c]) continue;
        out.append(run, p);
        escape(out, c);
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

std::size_t string_size(std::string_view text) {
    std::size_t size = text.size() + 2;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!kNeedsEscape[c]) continue;
        switch (c) {
            case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': size += 1; break;
            default: size += 5;
        }
    }
    return size;
}

void u64(std::string& out, std::uint64_t number) { integer(out, number); }
void i64(std::string& out, std::int64_t number) { integer(out, number); }

namespace {

// Scientific shortest round-trip form: [-]d[.ddd]e(+|-)xx, taken apart into digits and point.
template <typename Float>
ShortestDecimal shortest_of(Float number) {
    // Needs a finite number, since "inf" and "nan" have no exponent part to find. Instantiated per
    // type so that a float gets its own shortest digits: 0.1f gives "1", while widening it to
    // double first would give 0.10000000149011612.
    ShortestDecimal out;
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    if (sci.front() == '-') {
        out.negative = true;
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') out.digits.push_back(c);
    }
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // Scientific form has one digit before the point, ShortestDecimal has none, hence the shift by
    // one: 1.5e+00 becomes digits "15" with point 1. Zero becomes digits "0" with point 1.
    out.point = exponent + 1;
    return out;
}

// Laid out the way JSON peers expect it: plain up to 16 integral digits, else an exponent.
void lay_out(std::string& out, const ShortestDecimal& decimal) {
    const std::string& digits = decimal.digits;
    if (decimal.negative) out.push_back('-');
    const int length = static_cast<int>(digits.size());
    const int point = decimal.point;  // digits before the decimal point
    const int zeros = point - length;
    // A whole number: 800 has digits "8" and point 3, so two zeros are added, giving "800.0". The
    // ".0" keeps it recognisable as a double. 1e15 (point 16) is the last power of ten written
    // out; 1e16 takes the exponent form.
    if (zeros >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(zeros), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // Here the point falls inside the digits: "125" with point 2 gives "12.5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions keep at most four zeros after the point: 0.00001 has point -4 and stays
        // plain, 0.000001 has point -5 and becomes "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        // Undoes the shift made in shortest_of(). integer() writes neither '+' nor padding zeros,
        // so digits "15" with point 21 give "1.5e20".
        integer(out, point - 1);
    }
}

}  // namespace

ShortestDecimal shortest_decimal(double number) { return shortest_of(number); }

void f64(std::string& out, double number) {
    // Must come before shortest_of(), which cannot take apart an infinity or NaN.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    lay_out(out, shortest_of(number));
}

void f32(std::string& out, float number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    lay_out(out, shortest_of(number));
}

std::string plain_decimal(double number) {
    std::string out;
    // Unlike f64(), a value that is not finite gives a word here, so the result is display text
    // and not always valid JSON.
    if (!std::isfinite(number)) return std::isnan(number) ? "NaN" : number > 0 ? "inf" : "-inf";
    const ShortestDecimal decimal = shortest_decimal(number);
    const std::string& digits = decimal.digits;
    if (decimal.negative) out.push_back('-');
    const int length = static_cast<int>(digits.size());
    // No exponent fallback as in lay_out(), so very large or small values give long texts: 1e-7
    // has point -6 and becomes "0.0000001".
    if (decimal.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decimal.point), '0');
        out += digits;
    } else if (decimal.point >= length) {
        out += digits;
        out.append(static_cast<std::size_t>(decimal.point - length), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decimal.point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(decimal.point));
    }
    return out;
}

std::string format_f64(double number) {
    std::string out;
    f64(out, number);
    return out;
}

void boolean(std::string& out, bool flag) { out += flag ? "true" : "false"; }
void null(std::string& out) { out += "null"; }

void value(std::string& out, const boost::json::value& value) {
    // The stored kind decides the form: an integer 5 is written "5", a double 5 is written "5.0".
    // Arrays and objects recurse, so stack use grows with nesting depth.
    switch (value.kind()) {
        case boost::json::kind::null: null(out); return;
        case boost::json::kind::bool_: boolean(out, value.get_bool()); return;
        case boost::json::kind::int64: i64(out, value.get_int64()); return;
        case boost::json::kind::uint64: u64(out, value.get_uint64()); return;
        case boost::json::kind::double_: f64(out, value.get_double()); return;
        case boost::json::kind::string: string(out, value.get_string()); return;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                // Qualified because the parameter `value` hides the function of that name.
                json_writer::value(out, element);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object: object(out, value.get_object()); return;
    }
}

void object(std::string& out, const boost::json::object& object) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : object) {
        if (!first) out.push_back(',');
        first = false;
        string(out, member.key());
        out.push_back(':');
        json_writer::value(out, member.value());
    }
    out.push_back('}');
}

// `indent` is a nesting level, not a count of spaces, and must not be negative. The opening
// bracket goes wherever the buffer stands; only the lines after it are indented.
void pretty(std::string& out, const boost::json::value& value, int indent) {
    const auto line = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    if (const auto* array = value.if_array(); array != nullptr && !array->empty()) {
        out.push_back('[');
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i != 0) out.push_back(',');
            line(indent + 1);
            pretty(out, (*array)[i], indent + 1);
        }
        line(indent);
        out.push_back(']');
        return;
    }
    if (const auto* object = value.if_object(); object != nullptr && !object->empty()) {
        out.push_back('{');
        bool first = true;
        for (const auto& member : *object) {
            if (!first) out.push_back(',');
            first = false;
            line(indent + 1);
            string(out, member.key());
            out += ": ";
            pretty(out, member.value(), indent + 1);
        }
        line(indent);
        out.push_back('}');
        return;
    }
    // Scalars and empty containers end up here, which is how "[]" and "{}" stay on one line.
    json_writer::value(out, value);
}

void field_name(std::string& out, std::string_view name) {
    // Only the last byte is examined, so the caller must have written the object's "{" just before
    // its first member. A string value ending in a brace does no harm, as its closing quote comes
    // last.
    if (!out.empty() && out.back() != '{') out.push_back(',');
    string(out, name);
    out.push_back(':');
}

void struct_field_u32(std::string& out, std::string_view name, std::uint32_t number) {
    field_name(out, name);
    u64(out, number);
}

}  // namespace quorvale::protocol::json_writer
