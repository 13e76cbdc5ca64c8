// endpoint.cpp: checking and normalising the cloud's base URL.
#include "cloud/endpoint.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/text.hpp"

namespace quorvale::agent::cloud::endpoint {

namespace {

constexpr std::string_view kNotHttps = "VodaVuroz URL must use HTTPS outside loopback";

// Judges the host as written and resolves nothing: a name other than "localhost" is refused even
// if it would resolve to 127.0.0.1.
bool loopback_host(const boost::urls::url_view& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::name: {
            const auto host = url.encoded_host();
            return text::equals_ignoring_ascii_case(std::string_view(host.data(), host.size()), "localhost");
        }
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        default: return false;
    }
}

}  // namespace

std::string parse(std::string_view text) {
    std::string_view trimmed = text::trim_white_space(text);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

Result<void, CloudError> validate(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text::trim_white_space(text));
    if (!parsed) return Err(invalid_argument(parsed.error().message()));
    const auto& url = *parsed;
    const auto scheme_view = url.scheme();
    const std::string_view scheme(scheme_view.data(), scheme_view.size());
    if (text::equals_ignoring_ascii_case(scheme, "https") && url.has_authority() && !url.encoded_host().empty()) return {};
    if (text::equals_ignoring_ascii_case(scheme, "http") && url.has_authority() && loopback_host(url)) return {};
    return Err(invalid_argument(std::string(kNotHttps)));
}

}  // namespace quorvale::agent::cloud::endpoint
