// selection.cpp: the engine's questions to the user, their choices and answers.
// FileExistsAction has a reader of its own: its one-member object form also takes {} as the value.
#include "protocol/selection.hpp"

#include <array>
#include <optional>

#include "protocol/codec.hpp"

namespace quorvale::protocol {

// Generates the codecs of the plain selection records and unions from their tables, and reads and
// writes FileExistsAction by hand. Both json_read overloads go through one template, so parsed
// values and tape nodes follow the same rules. Reading and writing share one table of texts, and
// an action read in object form is written back as a plain string.
QUORVALE_JSON_CODEC_IMPL(HlsQualityOptionDto)
QUORVALE_JSON_CODEC_IMPL(BtFileDto)
QUORVALE_JSON_CODEC_IMPL(ResolveVariantOptionDto)
QUORVALE_JSON_CODEC_IMPL(PluginCandidateDto)
QUORVALE_JSON_CODEC_IMPL(SelectionKind)
QUORVALE_JSON_CODEC_IMPL(SelectionOutcome)
QUORVALE_JSON_CODEC_IMPL(SelectionRequestDto)

namespace {

// Indexed by FileExistsAction::Value, so the order must match the enumerators: "skip" at index 2
// reads as Value 2 and is written from it.
constexpr std::array<std::string_view, 3> kActionTexts{"rename", "overwrite", "skip"};

bool action_by_name(std::string_view name, std::uint32_t token, FileExistsAction& out, ReadContext& ctx) {
    for (std::size_t i = 0; i < kActionTexts.size(); ++i) {
        if (kActionTexts[i] == name) {
            out = static_cast<FileExistsAction::Value>(i);
            return true;
        }
    }
    return ctx.fail_unknown_variant(name, kActionTexts, token);
}

// The value of the one-member object form: null or an empty object.
template <typename Node>
bool read_unit(const Node& node, ReadContext& ctx) {
    const NodeKind kind = kind_of(node);
    if (kind == NodeKind::null) return true;
    if (kind == NodeKind::object) {
        bool empty = true;
        const bool ok = each_member(node, ctx, [&](std::string_view, std::uint32_t, const Node&) {
            empty = false;
            return true;
        });
        // A failed walk returns first; a non-empty object, as in {"skip":{"a":1}}, falls through
        // to the type error below.
        if (!ok) return false;
        if (empty) return true;
    }
    return ctx.fail_type(view_of(node), "unit");
}

template <typename Node>
bool read_action(const Node& node, FileExistsAction& out, ReadContext& ctx) {
    switch (kind_of(node)) {
        case NodeKind::string: return action_by_name(string_of(node), view_of(node).first, out, ctx);
        case NodeKind::object: {
            SingleMember<Node> member;
            // The name is checked before the value, so {"other":1} fails as an unknown variant.
            // `out` is already set when read_unit refuses the value.
            return read_single_member(node, ctx, member) && action_by_name(member.name, member.token, out, ctx) &&
                   read_unit(*member.value, ctx);
        }
        default: return ctx.fail_type(view_of(node), "string or map");
    }
}

}  // namespace

std::string_view FileExistsAction::text() const noexcept { return kActionTexts[value_]; }

Result<FileExistsAction, ReadError> FileExistsAction::from_content(const Content& content) {
    // Qualified because the member of the same name hides the namespace's template here.
    return protocol::from_content<FileExistsAction>(content);
}

bool FileExistsAction::json_read(const ValueNode& node, FileExistsAction& out, ReadContext& ctx) {
    return read_action(node, out, ctx);
}

bool FileExistsAction::json_read(const TapeNode& node, FileExistsAction& out, ReadContext& ctx) {
    return read_action(node, out, ctx);
}

void FileExistsAction::json_write(std::string& out, const FileExistsAction& action) {
    json_writer::string(out, action.text());
}

json::value FileExistsAction::json_to_value(const FileExistsAction& action) {
    return json::string(action.text());
}

}  // namespace quorvale::protocol
