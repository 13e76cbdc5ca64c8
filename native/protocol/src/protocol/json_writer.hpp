// json_writer.hpp: the compact JSON writer shared by every record and JSON value of the system.
// Appends to the caller's buffer with no white space; a field writer adds "," unless the object is empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorvale::protocol::json_writer {

// A JSON string: `"` and `\` escaped, \b \t \n \f \r short, other controls as \u00xx, the rest as UTF-8.
void string(std::string& out, std::string_view text);
void u64(std::string& out, std::uint64_t number);
void i64(std::string& out, std::int64_t number);
// The shortest decimal that reads back as the same number: "0.5", "2.0", "800.0", "1e20".
// A value that is not finite is written as null, as JSON has no form for it.
void f64(std::string& out, double number);
// The same for a 32-bit number: the shortest decimal that reads back as the same float ("800.0", "0.1").
void f32(std::string& out, float number);
void boolean(std::string& out, bool flag);
void null(std::string& out);
// Any JSON value, compact, objects in their member order.
void value(std::string& out, const boost::json::value& value);
void object(std::string& out, const boost::json::object& object);
// Any JSON value on several lines, each level indented by two more spaces, "name": value with one
// space; an empty object or array stays "{}" or "[]". No line feed at the end.
void pretty(std::string& out, const boost::json::value& value, int indent = 0);

// The start of a member of the object being written: "," when the object already has a member
// (the buffer does not end in "{"), then the name as a JSON string and ":".
void field_name(std::string& out, std::string_view name);

// One member holding a 32-bit count in decimal, as field_name() starts it.
void struct_field_u32(std::string& out, std::string_view name, std::uint32_t number);

// The text that f64() writes, without a buffer.
std::string format_f64(double number);

// The fewest significant digits that read back as the same double, and where the decimal point
// goes: the value is 0.<digits> times 10^point ("15", point 1 for 1.5). For finite values only.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};
ShortestDecimal shortest_decimal(double number);

// The shortest round-trip digits in plain decimal notation, without an exponent and without a
// fraction part when there is none: 1.5, 2, 1000, 100000000000000000000000 (1e23), 0.0001.
std::string plain_decimal(double number);

}  // namespace quorvale::protocol::json_writer
