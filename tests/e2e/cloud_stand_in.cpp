// cloud_stand_in.cpp: starting and reading the stand-in cloud.
#include "cloud_stand_in.hpp"

#include <csignal>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvale::e2e {

CloudStandIn::CloudStandIn(const std::string& host) {
    std::ofstream(scenario) << "{}";
    process = std::make_unique<ChildProcess>(QUORVALE_CLOUD_BINARY, std::vector<std::string>{"--record", record.string(), "--scenario",
                                                                                             scenario.string(), "--host", host});
    // Its first line on standard error names the address.
    const std::string marker = "vodavuroz base URL ";
    // The marker may arrive before the rest of its line, so the newline is awaited too; otherwise
    // the address could be cut short.
    if (!process->wait_for_stderr(marker) || !process->wait_for_stderr("\n")) return;
    const std::string& text = process->stderr_text();
    const auto at = text.find(marker) + marker.size();
    base_url = text.substr(at, text.find('\n', at) - at);
    port = static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
}

CloudStandIn::~CloudStandIn() {
    process->signal(SIGTERM);
    // Waits for the exit before the members, the temporary directory among them, are destroyed.
    process->wait_exit();
}

void CloudStandIn::routes(boost::json::array rules) const {
    std::ofstream(scenario) << boost::json::serialize(boost::json::object{{"routes", std::move(rules)}});
}

std::vector<boost::json::object> CloudStandIn::recorded() const {
    std::vector<boost::json::object> out;
    const std::string text = read_file(record.string());
    for (const auto line : ended_lines(text)) out.push_back(boost::json::parse(line).as_object());
    return out;
}

std::vector<boost::json::object> CloudStandIn::requests_to(const std::string& method, const std::string& path) const {
    std::vector<boost::json::object> out;
    for (auto& request : recorded()) {
        if (request.at("method") != boost::json::value(method)) continue;
        const std::string target(request.at("target").as_string());
        // Without a query, find gives npos and substr keeps the whole target; "/a?x=1" compares as
        // "/a".
        if (target.substr(0, target.find('?')) == path) out.push_back(std::move(request));
    }
    return out;
}

}  // namespace quorvale::e2e
