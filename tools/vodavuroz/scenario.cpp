// scenario.cpp: the scenario rules and the request record.
#include "scenario.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace vodavuroz {

namespace {

// The rules of the scenario file; a file whose text changed starts every rule's count afresh.
std::vector<Rule> read_rules(Scenario& scenario) {
    // The list stays empty when there is no path, the file cannot be opened, the JSON does not
    // parse or "routes" is not an array; choose_rule then finds no match.
    std::vector<Rule> rules;
    if (scenario.path.empty()) return rules;
    std::ifstream in(scenario.path);
    if (!in) return rules;
    std::stringstream text;
    text << in.rdbuf();
    // Uses are counted by a rule's position in the list, so counts kept across an edit could land
    // on a different rule. The comparison comes before parsing, so a change to broken JSON clears
    // them too, while a file that cannot be opened leaves them as they were.
    if (text.str() != scenario.text) {
        scenario.text = text.str();
        scenario.rule_uses.clear();
    }
    boost::system::error_code ec;
    const json::value doc = json::parse(text.str(), ec);
    if (ec || !doc.is_object()) return rules;
    const auto* routes = doc.as_object().if_contains("routes");
    if (routes == nullptr || !routes->is_array()) return rules;
    for (const auto& item : routes->as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        Rule rule;
        if (const auto* v = o.if_contains("method"); v && v->is_string()) rule.method = std::string(v->as_string());
        if (const auto* v = o.if_contains("path"); v && v->is_string()) rule.path = std::string(v->as_string());
        if (const auto* v = o.if_contains("times"); v && v->is_number()) rule.times = v->to_number<std::uint64_t>();
        if (const auto* v = o.if_contains("status"); v && v->is_number()) rule.status = v->to_number<unsigned>();
        // A string under "body" is serialized with its JSON quotes. "rawBody" is read afterwards,
        // so it wins when both are given, and its text is kept without quotes.
        if (const auto* v = o.if_contains("body")) rule.body = json::serialize(*v);
        if (const auto* v = o.if_contains("rawBody"); v && v->is_string()) rule.body = std::string(v->as_string());
        if (const auto* v = o.if_contains("delayMs"); v && v->is_number()) rule.delay_ms = v->to_number<std::uint64_t>();
        if (const auto* v = o.if_contains("hang"); v && v->is_bool()) rule.hang = v->as_bool();
        if (const auto* v = o.if_contains("drop"); v && v->is_bool()) rule.drop = v->as_bool();
        if (const auto* v = o.if_contains("headers"); v && v->is_object()) {
            for (const auto& [name, value] : v->as_object()) {
                if (value.is_string()) rule.headers.emplace_back(std::string(name), std::string(value.as_string()));
            }
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

}  // namespace

std::optional<Rule> choose_rule(Scenario& scenario, std::string_view method, std::string_view path) {
    const auto rules = read_rules(scenario);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!rule.method.empty() && rule.method != method) continue;
        if (rule.path != path) continue;
        // With times 2 the rule passes at counts 0 and 1 and is skipped at 2, so a later rule for
        // the same path can take over. Without "times" it has no limit, and with 0 it never
        // applies.
        if (rule.times && scenario.rule_uses[i] >= *rule.times) continue;
        ++scenario.rule_uses[i];
        return rule;
    }
    return std::nullopt;
}

void record(const std::string& record_path, const Request& req) {
    if (record_path.empty()) return;
    json::array headers;
    // Name and value pairs in an array keep the order of the fields and any repeated names, which
    // an object keyed by name would lose.
    for (const auto& field : req) {
        headers.push_back(json::array{json::value(std::string(field.name_string())), json::value(std::string(field.value()))});
    }
    json::object line{{"method", std::string(req.method_string())},
                      {"target", std::string(req.target())},
                      {"headers", headers},
                      {"body", req.body()},
                      {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count()}};
    std::ofstream out(record_path, std::ios::app);
    // Serializing escapes line breaks inside the body, so each request stays on one line.
    out << json::serialize(line) << '\n';
    out.flush();
}

}  // namespace vodavuroz
