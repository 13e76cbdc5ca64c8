// rules.cpp: the dispatch text rules and the task request's JSON form.
#include "link/dispatch/rules.hpp"

#include <array>

#include <boost/json.hpp>

#include "base/text.hpp"
#include "protocol/codec.hpp"

namespace quorvale::link {

namespace {

namespace json = boost::json;

// Decides whether the URL, file name and save directory of a task may be sent or accepted, and
// converts the task to and from JSON. The sending end runs check_dispatch_arguments and then
// to_sent_json; the receiving end runs check_received_task, which reads the JSON through
// ReceivedTaskPayload and turns empty texts back into absent values. Both ends apply the same
// three predicates, so a change to one of them alters what is sent and what is accepted alike. No
// state is kept between calls.
std::string rules_ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The stem is compared without trailing spaces and tabs and in upper case, so "aux " and "Com1"
// both match.
bool rules_is_reserved_stem(std::string_view stem) {
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t')) stem.remove_suffix(1);
    if (stem.empty()) return false;
    const std::string upper = rules_ascii_upper(stem);
    // The whole stem has to match, so "console" passes although it begins with "con".
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == name) return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    // The prefix test above guarantees three characters, so substr cannot throw. The view points
    // into `upper`, which must stay alive until the return.
    const std::string_view rest = std::string_view(upper).substr(3);
    // Four characters: a digit 1 to 9, or the superscript one, two or three.
    if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
    // In UTF-8 a superscript digit takes two bytes, so the one-byte test above misses it. "COM"
    // leaves an empty rest and "COM10" leaves "10"; neither is a device name here.
    return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

}  // namespace

bool is_valid_task_url(std::string_view url) {
    if (url.empty() || url.size() > kTaskUrlLimit) return false;
    return !text::contains_white_space(url) && !text::contains_control(url);
}

bool is_portable_file_name(std::string_view name) {
    if (name.size() > kFileNameLimit) return false;
    // The explicit length 3 keeps the leading NUL in the set; a view made from the bare literal
    // would end there and match nothing.
    if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
    if (name == "." || name == "..") return false;
    // The cut is at the first dot, so "nul.tar.gz" is judged as "nul" and refused. An empty name
    // passes, which is why both check functions turn empty names into none.
    const std::string_view stem = name.substr(0, name.find('.'));
    return !rules_is_reserved_stem(stem);
}

bool is_acceptable_save_dir(std::string_view dir) {
    return dir.size() <= kSaveDirLimit && dir.find('\0') == std::string_view::npos;
}

protocol::PathStyle parse_path_style(const std::optional<std::string>& text) {
    // An empty optional equals neither text and ends as unknown.
    if (text == "windows") return protocol::PathStyle::windows;
    if (text == "posix") return protocol::PathStyle::posix;
    return protocol::PathStyle::unknown;
}

bool is_absolute_for_style(protocol::PathStyle style, std::string_view dir) {
    if (style == protocol::PathStyle::unknown) return true;
    return protocol::path_style::is_absolute(style, dir);
}

QUORVALE_JSON_CODEC_IMPL(LinkTaskRequest)

// Outside the anonymous namespace: the codec defines functions that only some callers use.
namespace received_task_detail {

// The payload as the receiver reads it: an object whose members, where present, are texts (null
// is not a text; the sender writes "" for none).
struct ReceivedTaskPayload {
    std::string url;
    std::string save_dir;
    std::string file_name;

    QUORVALE_JSON_CODEC(ReceivedTaskPayload);
    static constexpr auto json_record() {
        using R = ReceivedTaskPayload;
        // A missing saveDir or fileName leaves an empty text.
        return protocol::record("LinkTaskRequest", protocol::field("url", &R::url),
                                protocol::field("saveDir", &R::save_dir, protocol::or_default),
                                protocol::field("fileName", &R::file_name, protocol::or_default))
            .only_objects();
    }
};

QUORVALE_JSON_CODEC_IMPL(ReceivedTaskPayload)

}  // namespace received_task_detail

std::string LinkTaskRequest::to_sent_json() const {
    json::object object;
    // Boost.JSON objects keep insertion order, so these three assignments fix the order of the
    // members on the wire.
    object["url"] = url;
    object["saveDir"] = save_dir.value_or("");
    object["fileName"] = file_name.value_or("");
    return json::serialize(object);
}

namespace {

// Trimmed; a text that trims to nothing is none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string out(text::trim_white_space(*text));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

Result<LinkTaskRequest, LinkServiceError> check_dispatch_arguments(std::string_view url,
                                                                   const std::optional<std::string>& save_dir,
                                                                   const std::optional<std::string>& file_name) {
    // Trimming comes first, so the limits apply to the trimmed texts. Callers must go on with the
    // returned request, not with their own arguments.
    LinkTaskRequest out{.url = std::string(text::trim_white_space(url)),
                        .save_dir = trimmed_or_none(save_dir),
                        .file_name = trimmed_or_none(file_name)};
    // When several arguments are bad, this order decides which one is named.
    if (!is_valid_task_url(out.url)) return Err(LinkServiceError::invalid_argument("url"));
    if (out.file_name && !is_portable_file_name(*out.file_name)) return Err(LinkServiceError::invalid_argument("fileName"));
    if (out.save_dir && !is_acceptable_save_dir(*out.save_dir)) return Err(LinkServiceError::invalid_argument("saveDir"));
    return out;
}

Result<LinkTaskRequest, std::string> check_received_task(std::string_view plaintext) {
    auto read = received_task_detail::ReceivedTaskPayload::from_json(plaintext);
    if (!read.ok()) return Err("invalid link task payload: " + read.error().message());
    // An empty text counts as none below, as a missing member does.
    LinkTaskRequest task{.url = std::move(read.value().url),
                         .save_dir = std::move(read.value().save_dir),
                         .file_name = std::move(read.value().file_name)};
    task.url = std::string(text::trim_white_space(task.url));
    if (!is_valid_task_url(task.url)) return Err(std::string("invalid url"));
    // Always true here, because the optional was built from a plain string; the empty text is what
    // stands for none.
    if (task.file_name) {
        task.file_name = std::string(text::trim_white_space(*task.file_name));
        if (task.file_name->empty()) task.file_name.reset();
        else if (!is_portable_file_name(*task.file_name)) return Err(std::string("invalid fileName"));
    }
    // Not trimmed, unlike the name: surrounding blanks stay part of the path, and only a truly
    // empty text becomes none.
    if (task.save_dir) {
        if (!is_acceptable_save_dir(*task.save_dir)) return Err(std::string("invalid saveDir"));
        if (task.save_dir->empty()) task.save_dir.reset();
    }
    return task;
}

}  // namespace quorvale::link
