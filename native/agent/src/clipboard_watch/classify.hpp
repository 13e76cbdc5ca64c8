// classify.hpp: what a copied link is to the watch: a download to hand to capture, an address to
// ask the engine about first, or nothing; plus the file-extension rules and the comparison form.
// Pure functions of the link and the user's extension set.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvale::agent::clipboard_watch::classify {

enum class LinkClass { download, probe, ignore };

// Lower-case extensions of ASCII letters and digits.
using ExtensionSet = std::unordered_set<std::string>;
using SharedExtensionSet = std::shared_ptr<const ExtensionSet>;

inline constexpr std::array<std::string_view, 60> kDownloadExtensions = {
    "zip", "rar",  "7z",   "tar",  "gz",   "tgz",  "bz2",  "xz",   "zst",  "cab",  "iso", "img",
    "dmg", "exe",  "msi",  "msix", "appx", "pkg",  "deb",  "rpm",  "appimage", "apk", "ipa", "xapk",
    "mp4", "mkv",  "avi",  "mov",  "wmv",  "flv",  "webm", "m4v",  "rmvb", "rm",   "3gp", "mpg",
    "mpeg", "m3u8", "mp3", "flac", "wav",  "aac",  "ogg",  "m4a",  "wma",  "opus", "ape", "pdf",
    "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "epub", "mobi", "azw3", "torrent", "bin", "jar"};

// The lower-cased text after the last '.', when it is 1 to 10 ASCII letters and digits, not all
// digits, and the '.' is not the name's first character.
std::optional<std::string> file_extension(std::string_view name);

// One of the built-in extensions, or one of the user's.
bool is_download_extension(const ExtensionSet& user, std::string_view extension);

// The file name a "response-content-disposition" value names in its filename parameter.
std::optional<std::string> disposition_file_name(std::string_view value);

// A link that may not be captured (protocol::is_capturable_url) is `ignore`; an own-scheme link
// is classified as the address it carries (unwrap_link), and is `ignore` when that is empty or
// another own-scheme link.
LinkClass classify_link(std::string_view link, const ExtensionSet& user);

// The address a copied link stands for: the target of an own-scheme link, trimmed of white space;
// any other link unchanged.
std::string unwrap_link(std::string_view link);

// The trimmed link, serialized as a URL without trailing '/' when it reads as one.
std::string normalize_link(std::string_view link);

// The user's extension setting as a set: tokens cut at white space, ',', ';', '，', '；' and
// '、', trimmed of leading dots and lower-cased; tokens with anything but ASCII letters and digits
// are skipped.
ExtensionSet parse_extension_set(std::string_view text);

}  // namespace quorvale::agent::clipboard_watch::classify
