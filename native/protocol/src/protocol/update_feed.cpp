// update_feed.cpp: the update site's documents and the pending install record.
// The feed reads its top level as the site writes it: "server" and "mobile" at once, the app
// component's members held until the object ends and then read in the order they came.
#include "protocol/update_feed.hpp"

#include <array>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

QUORVALE_JSON_CODEC_IMPL(RawComponent)
QUORVALE_JSON_CODEC_IMPL(ChangelogRelease)
QUORVALE_JSON_CODEC_IMPL(ChangelogResponse)
QUORVALE_JSON_CODEC_IMPL(PendingRecord)

namespace {

template <typename Node>
struct HeldMember {
    std::string_view key;
    std::uint32_t token;
    Node value;
};

template <typename Node>
bool read_release(const Node& node, RawRelease& out, ReadContext& ctx) {
    using Info = RecordInfo<RawComponent>;
    if (kind_of(node) != NodeKind::object) return ctx.fail_type(view_of(node), "struct RawRelease");
    bool has_server = false;
    bool has_mobile = false;
    std::vector<HeldMember<Node>> held;
    const bool ok = each_member(node, ctx, [&](std::string_view key, std::uint32_t token, const Node& child) {
        if (key == "server" || key == "mobile") {
            bool& seen = key == "server" ? has_server : has_mobile;
            if (seen) return ctx.fail_duplicate(key, token);
            seen = true;
            return Codec<std::optional<RawComponent>>::read(child, key == "server" ? out.server : out.mobile, ctx);
        }
        if (Info::index.find(key) >= 0) held.push_back({key, token, child});
        return true;
    });
    if (!ok) return false;
    std::array<bool, Info::N> seen{};
    for (const auto& member : held) {
        const auto index = static_cast<std::size_t>(Info::index.find(member.key));
        if (seen[index]) return ctx.fail_duplicate(member.key, member.token);
        seen[index] = true;
        if (!kMemberReaders<RawComponent, Node>[index](member.value, out.app, ctx)) return false;
    }
    return true;
}

}  // namespace

bool RawRelease::json_read(const ValueNode& node, RawRelease& out, ReadContext& ctx) {
    return read_release(node, out, ctx);
}

bool RawRelease::json_read(const TapeNode& node, RawRelease& out, ReadContext& ctx) {
    return read_release(node, out, ctx);
}

Result<RawRelease, ReadError> RawRelease::from_json(std::string_view text) {
    return protocol::from_json<RawRelease>(text);
}

std::string PendingRecord::to_file_text() const {
    std::string out;
    json_writer::pretty(out, to_value());
    return out;
}

}  // namespace quorvale::protocol
