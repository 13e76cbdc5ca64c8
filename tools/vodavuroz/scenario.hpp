// scenario.hpp: the scenario file, read again before every request, whose rules make chosen routes
// answer otherwise, wait, hang or drop the connection; and the record of the requests received.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace vodavuroz {

struct Rule {
    std::string method;
    std::string path;
    std::optional<std::uint64_t> times;
    std::optional<unsigned> status;
    std::optional<std::string> body;  // sent as it is
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t delay_ms = 0;
    bool hang = false;
    bool drop = false;
};

struct Scenario {
    std::string path;  // no rules when empty
    std::string text;  // the file's text when last read
    std::map<std::size_t, std::uint64_t> rule_uses;
};

// The first rule for the method and path whose times are not used up, counted as used; none when
// no rule applies.
std::optional<Rule> choose_rule(Scenario& scenario, std::string_view method, std::string_view path);

// Appends the request to the record file as one JSON line; nothing when `record_path` is empty.
void record(const std::string& record_path, const Request& req);

}  // namespace vodavuroz
