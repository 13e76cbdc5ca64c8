// hello.cpp: writing and reading the link hello. A peer's hello is outside input: its addresses
// are parsed and bounded, its texts cleaned, so nothing unchecked reaches the stored peer.
#include "link/hello.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "link/text.hpp"
#include "link/transport/address.hpp"
#include "protocol/json_writer.hpp"

namespace quorvale::link {

namespace {

namespace json = boost::json;
namespace writer = protocol::json_writer;

// Writes a link hello as JSON and reads one back from a peer's text. from_json refuses the whole
// text only when it is not a JSON object of version 2; beyond that, a member that fails its check
// is left out and the rest is kept. The limits are applied on reading alone, so to_json writes its
// fields as they stand.
constexpr std::int64_t kVersion = 2;
constexpr std::size_t kMaxAddresses = 4;
constexpr std::size_t kMaxAddressBytes = 256;
constexpr std::size_t kMaxSaveDirBytes = 1024;

// An unset value writes nothing, not even null, so the reader sees the member as missing.
void optional_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    writer::field_name(out, name);
    writer::string(out, *value);
}

// The pointer leads into `object` and is valid only while the parsed document lives. Null covers
// both a missing member and one that is not a text.
const json::string* text_member(const json::object& object, std::string_view name) {
    const json::value* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? &value->get_string() : nullptr;
}

std::optional<std::string> cleaned(const json::object& object, std::string_view name, std::size_t limit) {
    const json::string* value = text_member(object, name);
    if (value == nullptr) return std::nullopt;
    return clean_opt_text(std::string(value->data(), value->size()), limit);
}

std::vector<std::string> read_addresses(const json::object& object) {
    std::vector<std::string> out;
    const json::value* addrs = object.if_contains("addrs");
    if (addrs == nullptr || !addrs->is_array()) return out;
    for (const json::value& entry : addrs->get_array()) {
        // Counts accepted addresses, not entries seen, so malformed, overlong or repeated entries
        // do not use up one of the four places.
        if (out.size() == kMaxAddresses) break;
        if (!entry.is_string() || entry.get_string().size() > kMaxAddressBytes) continue;
        auto parsed = transport::parse_address(std::string_view(entry.get_string()));
        if (!parsed) continue;
        std::string candidate = transport::candidate_from_address(*parsed);
        // Duplicates are compared in candidate form, so two spellings that lead to the same
        // candidate are kept once.
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<std::string> read_save_dir(const json::object& object) {
    const json::string* value = text_member(object, "defaultSaveDir");
    if (value == nullptr) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(std::string_view(*value));
    // The limit counts bytes after trimming: 1024 are kept, 1025 drop the directory altogether,
    // since a shortened path would name another place.
    if (trimmed.empty() || trimmed.size() > kMaxSaveDirBytes || trimmed.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

}  // namespace

std::string LinkHello::to_json() const {
    // The version is spelled out here and must change together with kVersion, or from_json would
    // refuse what this writes.
    std::string out = R"({"v":2,"addrs":[)";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i > 0) out += ',';
        writer::string(out, addrs[i]);
    }
    out += ']';
    optional_member(out, "name", name);
    optional_member(out, "platform", platform);
    optional_member(out, "appVersion", app_version);
    optional_member(out, "cloudDeviceId", cloud_device_id);
    optional_member(out, "defaultSaveDir", default_save_dir);
    optional_member(out, "pathStyle", path_style);
    out += '}';
    return out;
}

std::optional<LinkHello> LinkHello::from_json(std::string_view text) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(text, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const json::object& object = parsed.get_object();
    const json::value* version = object.if_contains("v");
    if (version == nullptr || !version->is_number()) return std::nullopt;
    // The number must be stored as an integer: 2 passes, while 2.0 is parsed as a double and
    // refused.
    const bool is_two = (version->is_int64() && version->get_int64() == kVersion) ||
                        (version->is_uint64() && version->get_uint64() == static_cast<std::uint64_t>(kVersion));
    if (!is_two) return std::nullopt;

    LinkHello out;
    out.addrs = read_addresses(object);
    out.name = cleaned(object, "name", 64);
    out.platform = cleaned(object, "platform", 32);
    out.app_version = cleaned(object, "appVersion", 64);
    // An identifier is taken whole or dropped, not cleaned, because an altered one would no longer
    // be the same identifier.
    if (const json::string* id = text_member(object, "cloudDeviceId"); id != nullptr && is_identifier(*id)) {
        out.cloud_device_id = std::string(*id);
    }
    out.default_save_dir = read_save_dir(object);
    // Only the two spellings that parse_path_style knows are kept; another value leaves the style
    // absent without refusing the hello.
    if (const json::string* style = text_member(object, "pathStyle"); style != nullptr && (*style == "windows" || *style == "posix")) {
        out.path_style = std::string(*style);
    }
    return out;
}

}  // namespace quorvale::link
