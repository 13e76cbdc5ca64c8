// api_bodies.cpp: reading the download items that the management API's external-download endpoint receives.
// The member names come from DownloadRequest's own table, so the mapping cannot drift from the reader.
#include "protocol/api_bodies.hpp"

#include "protocol/codec.hpp"

namespace quorvale::protocol::download_request {

std::size_t headers_and_cookies(std::string_view name) {
    const int index = RecordInfo<DownloadRequest>::index.find(name);
    return index < 0 ? kSkippedMember : static_cast<std::size_t>(index);
}

std::optional<DownloadRequest> deserialize(json::array::const_iterator& next, json::array::const_iterator end) {
    while (next != end) {
        auto item = DownloadRequest::from_value(*next++);
        if (item) return std::move(item).value();
    }
    return std::nullopt;
}

std::vector<DownloadRequest> valid_items(const json::array& items) {
    std::vector<DownloadRequest> out;
    auto next = items.begin();
    while (auto item = deserialize(next, items.end())) out.push_back(std::move(*item));
    return out;
}

std::vector<DownloadRequest> valid_items(const Content& items) {
    std::vector<DownloadRequest> out;
    const TapeNode root{&items.tape(), items.index()};
    if (kind_of(root) != NodeKind::array) return out;
    ReadContext walk(ReadMode::content);
    (void)each_element(root, walk, [&](const TapeNode& element) {
        ReadContext ctx(ReadMode::content);
        DownloadRequest item{};
        if (Codec<DownloadRequest>::read(element, item, ctx)) out.push_back(std::move(item));
        return true;
    });
    return out;
}

}  // namespace quorvale::protocol::download_request
