// common.cpp: the shared readers and answers.
#include "common.hpp"

#include <ctime>

namespace vodavuroz {

// Builds the answers routes give back and reads values out of requests without throwing on bad
// input. error_answer wraps its code and message through json_answer, so errors and results share
// one JSON path. The readers return an empty string or object when what they look for is absent or
// of the wrong type, and query_value decodes what it finds with percent_decode.
Answer json_answer(unsigned status, const json::value& body) { return Answer{status, json::serialize(body), {}}; }
Answer error_answer(unsigned status, std::string_view code, std::string_view message) {
    return json_answer(status, json::object{{"code", code}, {"message", message}});
}

std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end is copied as it is, while "%41"
        // gives 4 * 16 + 1 = 65, the letter "A".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The name is compared undecoded; in "a&b=x%20y", "b" gives "x y" and "a", having no "=",
        // gives an empty value.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string http_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::string request_device_id(const Request& req) {
    auto it = req.find("X-Quorvale-Device-Id");
    return it == req.end() ? std::string() : std::string(it->value());
}

std::string string_member(const json::object& body, std::string_view name) {
    if (const auto* v = body.if_contains(name); v && v->is_string()) return std::string(v->as_string());
    return {};
}

json::object body_object(std::string_view text) {
    boost::system::error_code ec;
    auto parsed = json::parse(text, ec);
    if (!ec && parsed.is_object()) return parsed.as_object();
    return {};
}

}  // namespace vodavuroz
