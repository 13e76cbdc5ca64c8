// selection.hpp: the questions the download engine puts to the user, their choices and answers.
// Carried unchanged; nothing relates a request's members (an answer of another kind is carried too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// ---------------------------------------------------------------------------------------------
// Choices offered by a question. They travel only as lists, under a member name fixed per record.

// One quality level of an HLS stream.
struct HlsQualityOptionDto {
    std::int32_t index = 0;
    std::int64_t bandwidth = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const HlsQualityOptionDto&) const = default;
    QUORVALE_JSON_CODEC(HlsQualityOptionDto);
    static void write_json_list_field(std::string& out, const std::vector<HlsQualityOptionDto>& list) {
        write_json_list_field(out, "options", list);
    }

    static constexpr auto json_record() {
        using R = HlsQualityOptionDto;
        return record("HlsQualityOptionDto",
                      field("index", &R::index),
                      field("bandwidth", &R::bandwidth),
                      field("width", &R::width),
                      field("height", &R::height));
    }
};

// One file inside a torrent.
struct BtFileDto {
    std::int32_t index = 0;
    std::string path;
    std::int64_t size = 0;

    bool operator==(const BtFileDto&) const = default;
    QUORVALE_JSON_CODEC(BtFileDto);
    static void write_json_list_field(std::string& out, const std::vector<BtFileDto>& list) {
        write_json_list_field(out, "files", list);
    }

    static constexpr auto json_record() {
        using R = BtFileDto;
        return record("BtFileDto", field("index", &R::index), field("path", &R::path), field("size", &R::size));
    }
};

// One media variant found while a page was resolved.
struct ResolveVariantOptionDto {
    std::int32_t index = 0;
    std::string label;
    std::string container;
    std::int64_t bandwidth = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t total_bytes = 0;

    bool operator==(const ResolveVariantOptionDto&) const = default;
    QUORVALE_JSON_CODEC(ResolveVariantOptionDto);
    static void write_json_list_field(std::string& out, const std::vector<ResolveVariantOptionDto>& list) {
        write_json_list_field(out, "options", list);
    }

    static constexpr auto json_record() {
        using R = ResolveVariantOptionDto;
        return record("ResolveVariantOptionDto",
                      field("index", &R::index),
                      field("label", &R::label),
                      field("container", &R::container),
                      field("bandwidth", &R::bandwidth),
                      field("width", &R::width),
                      field("height", &R::height),
                      field("totalBytes", &R::total_bytes));
    }
};

// ---------------------------------------------------------------------------------------------
// What to do with a target file that already exists. Read from its text or from an object with
// one member of that name holding null or {}; written as its text. Compares as its Value.

class FileExistsAction {
public:
    enum Value : std::uint8_t { rename, overwrite, skip };

    constexpr FileExistsAction(Value value = rename) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }
    std::string_view text() const noexcept;

    [[nodiscard]] static Result<FileExistsAction, ReadError> from_content(const Content& content);

    static constexpr bool json_custom = true;
    static bool json_read(const ValueNode& node, FileExistsAction& out, ReadContext& ctx);
    static bool json_read(const TapeNode& node, FileExistsAction& out, ReadContext& ctx);
    static void json_write(std::string& out, const FileExistsAction& action);
    static json::value json_to_value(const FileExistsAction& action);

private:
    Value value_;
};

// ---------------------------------------------------------------------------------------------
// Questions and answers

// One plugin that can handle the address of a plugin question.
struct PluginCandidateDto {
    std::string identity;
    std::string name;
    std::string version;
    std::string description;

    bool operator==(const PluginCandidateDto&) const = default;
    QUORVALE_JSON_CODEC(PluginCandidateDto);

    static constexpr auto json_record() {
        using R = PluginCandidateDto;
        return record("PluginCandidateDto",
                      field("identity", &R::identity),
                      field("name", &R::name),
                      field("version", &R::version),
                      field("description", &R::description, or_default));
    }
};

// The variants of a question and of an answer stand outside the unions only because a nested
// struct's member initialisers are unusable until the enclosing struct is complete; the unions
// name them as SelectionKind::Hls, SelectionOutcome::Cancelled and so on.
namespace selection_kind {

struct Hls {
    std::vector<HlsQualityOptionDto> options;
    bool operator==(const Hls&) const = default;
    static constexpr auto json_record() { return record("variant SelectionKind::Hls", field("options", &Hls::options)); }
};

struct Bt {
    std::vector<BtFileDto> files;
    bool operator==(const Bt&) const = default;
    static constexpr auto json_record() { return record("variant SelectionKind::Bt", field("files", &Bt::files)); }
};

struct Variant {
    std::vector<ResolveVariantOptionDto> options;
    bool operator==(const Variant&) const = default;
    static constexpr auto json_record() {
        return record("variant SelectionKind::Variant", field("options", &Variant::options));
    }
};

// A file of the same name already exists in the target directory.
struct FileExists {
    std::string file_name;
    std::string save_dir;
    std::optional<std::uint64_t> existing_size;
    std::optional<std::int64_t> existing_modified_unix_ms;
    std::optional<std::int64_t> incoming_size;
    std::string rename_preview;  // the file name that the answer "rename" gives
    std::vector<FileExistsAction> actions;
    bool operator==(const FileExists&) const = default;
    static constexpr auto json_record() {
        using R = FileExists;
        return record("variant SelectionKind::FileExists",
                      field("fileName", &R::file_name),
                      field("saveDir", &R::save_dir),
                      field("existingSize", &R::existing_size, or_default),
                      field("existingModifiedUnixMs", &R::existing_modified_unix_ms, or_default),
                      field("incomingSize", &R::incoming_size, or_default),
                      field("renamePreview", &R::rename_preview),
                      field("actions", &R::actions));
    }
};

// Which plugin shall handle an address of `site`.
struct Plugin {
    std::string site;
    std::string url;
    std::vector<PluginCandidateDto> candidates;
    bool operator==(const Plugin&) const = default;
    static constexpr auto json_record() {
        using R = Plugin;
        return record("variant SelectionKind::Plugin",
                      field("site", &R::site),
                      field("url", &R::url),
                      field("candidates", &R::candidates));
    }
};

}  // namespace selection_kind

// What is asked, with its choices; tagged by "type" among the variant's own members.
struct SelectionKind {
    using Hls = selection_kind::Hls;
    using Bt = selection_kind::Bt;
    using Variant = selection_kind::Variant;
    using FileExists = selection_kind::FileExists;
    using Plugin = selection_kind::Plugin;

    std::variant<Hls, Bt, Variant, FileExists, Plugin> value;

    bool operator==(const SelectionKind&) const = default;
    QUORVALE_JSON_CODEC(SelectionKind);

    static constexpr auto json_union() {
        return internally_tagged("SelectionKind", "type", &SelectionKind::value,
                                 {"hls", "bt", "variant", "fileExists", "plugin"});
    }
};

namespace selection_outcome {

struct Hls {
    std::int32_t index = 0;
    bool operator==(const Hls&) const = default;
    static constexpr auto json_record() { return record("variant SelectionOutcome::Hls", field("index", &Hls::index)); }
};

struct Bt {
    std::vector<std::int32_t> indices;
    bool operator==(const Bt&) const = default;
    static constexpr auto json_record() { return record("variant SelectionOutcome::Bt", field("indices", &Bt::indices)); }
};

struct Variant {
    std::int32_t index = 0;
    bool operator==(const Variant&) const = default;
    static constexpr auto json_record() { return record("variant SelectionOutcome::Variant", field("index", &Variant::index)); }
};

struct FileExists {
    FileExistsAction action;
    bool operator==(const FileExists&) const = default;
    static constexpr auto json_record() {
        return record("variant SelectionOutcome::FileExists", field("action", &FileExists::action));
    }
};

struct Plugin {
    std::string identity;
    bool remember = false;  // use this plugin for the site from now on
    bool operator==(const Plugin&) const = default;
    static constexpr auto json_record() {
        return record("variant SelectionOutcome::Plugin", field("identity", &Plugin::identity),
                      field("remember", &Plugin::remember));
    }
};

struct Cancelled {
    static constexpr bool json_unit = true;
    bool operator==(const Cancelled&) const = default;
};

}  // namespace selection_outcome

// An answer; tagged by "kind" among the variant's own members.
struct SelectionOutcome {
    using Hls = selection_outcome::Hls;
    using Bt = selection_outcome::Bt;
    using Variant = selection_outcome::Variant;
    using FileExists = selection_outcome::FileExists;
    using Plugin = selection_outcome::Plugin;
    using Cancelled = selection_outcome::Cancelled;

    std::variant<Hls, Bt, Variant, FileExists, Plugin, Cancelled> value;

    bool operator==(const SelectionOutcome&) const = default;
    QUORVALE_JSON_CODEC(SelectionOutcome);

    static constexpr auto json_union() {
        return internally_tagged("SelectionOutcome", "kind", &SelectionOutcome::value,
                                 {"hls", "bt", "variant", "fileExists", "plugin", "cancelled"});
    }
};

// One question that waits for the user. The engine takes `default_choice` by itself when no
// answer has come by the deadline.
struct SelectionRequestDto {
    std::string request_id;
    std::string task_id;
    SelectionKind kind;
    SelectionOutcome default_choice;
    std::int64_t deadline_unix_ms = 0;

    bool operator==(const SelectionRequestDto&) const = default;
    QUORVALE_JSON_CODEC(SelectionRequestDto);
    // The member "pendingSelections" of a daemon snapshot.
    static void write_json_list_field(std::string& out, const std::vector<SelectionRequestDto>& list) {
        write_json_list_field(out, "pendingSelections", list);
    }

    static constexpr auto json_record() {
        using R = SelectionRequestDto;
        return record("SelectionRequestDto",
                      field("requestId", &R::request_id),
                      field("taskId", &R::task_id),
                      field("kind", &R::kind),
                      field("defaultChoice", &R::default_choice),
                      field("deadlineUnixMs", &R::deadline_unix_ms));
    }
};

}  // namespace quorvale::protocol
