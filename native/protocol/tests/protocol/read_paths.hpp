// read_paths.hpp: reading one JSON text into a record through a parsed value and through buffered
// content, and writing it back, for the record tests. An error text of "" means the read succeeded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"
#include "protocol/tape.hpp"

namespace quorvale::protocol::record_test {

template <typename T>
std::string error_of(const Result<T, ReadError>& read) {
    return read.ok() ? std::string() : read.error().display();
}

// The error texts of reading `json` as T from a parsed value and from buffered content.
struct PathErrors {
    std::string value;
    std::string content;
};

template <typename T, auto FromValue = &T::from_value, auto FromContent = &T::from_content>
PathErrors read_errors(std::string_view json) {
    auto parsed = json_text::parse_value(json);
    auto content = Content::parse(json);
    if (!parsed.ok() || !content.ok()) {
        ADD_FAILURE() << "not JSON: " << json;
        return {};
    }
    return {error_of(FromValue(*parsed)), error_of(FromContent(*content))};
}

// One row of a reading table: the error text each path must give ("" = the read succeeds).
struct ReadRow {
    const char* name;
    std::string json;
    std::string value;
    std::string content;
};

// The same text expected on both paths.
inline ReadRow both(const char* name, std::string json, const std::string& error) {
    return {name, std::move(json), error, error};
}

template <typename T, auto FromValue = &T::from_value, auto FromContent = &T::from_content>
void expect_reads(const std::vector<ReadRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PathErrors errors = read_errors<T, FromValue, FromContent>(row.json);
        EXPECT_EQ(errors.value, row.value);
        EXPECT_EQ(errors.content, row.content);
    }
}

// The list readers of T.
template <typename T>
void expect_list_reads(const std::vector<ReadRow>& rows) {
    expect_reads<T, &T::vec_from_value, &T::vec_from_content>(rows);
}

template <typename T>
std::string written(const T& record) {
    std::string out;
    record.write_json(out);
    return out;
}

template <typename T>
std::string written_via_value(const T& record) {
    std::string out;
    json_writer::value(out, record.to_value());
    return out;
}

// Reads `text` from a parsed value and from buffered content: both give the same record, which
// writes back `text` byte for byte, directly and through its JSON value.
template <typename T>
T expect_round_trip(std::string_view text) {
    SCOPED_TRACE(std::string(text));
    auto parsed = json_text::parse_value(text);
    auto content = Content::parse(text);
    EXPECT_TRUE(parsed.ok() && content.ok());
    if (!parsed.ok() || !content.ok()) return T{};
    auto by_value = T::from_value(*parsed);
    auto by_content = T::from_content(*content);
    EXPECT_EQ(error_of(by_value), "");
    EXPECT_EQ(error_of(by_content), "");
    if (!by_value.ok() || !by_content.ok()) return T{};
    EXPECT_EQ(*by_value, *by_content);
    EXPECT_EQ(written(*by_value), text);
    EXPECT_EQ(written_via_value(*by_value), text);
    return *by_value;
}

}  // namespace quorvale::protocol::record_test
