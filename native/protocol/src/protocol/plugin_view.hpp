// plugin_view.hpp: the frames of operations by which the daemon builds and changes a plugin's
// view. The agent keeps no view tree: it reads each frame and writes it again for its clients,
// defaults filled in and unknown members dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/record.hpp"

namespace quorvale::protocol {

// One node of a view tree; a node owns its subtree. Reading is bounded by the readers' nesting
// limit, so a hostile tree cannot take the reader, the writer or the destructor deep.
struct ViewNode {
    std::string id;
    std::string k;    // the node's kind
    json::object p;   // properties, in the order read
    std::vector<ViewNode> c;

    bool operator==(const ViewNode&) const = default;
    QUORVALE_JSON_CODEC(ViewNode);

    static constexpr auto json_record() {
        using R = ViewNode;
        return record("ViewNode", field("id", &R::id), field("k", &R::k), field("p", &R::p, or_default),
                      field("c", &R::c, or_default));
    }
};

}  // namespace quorvale::protocol

// The variants of ViewOp stand outside it only because a nested struct's member initialisers are
// unusable until the enclosing struct is complete; the union names them ViewOp::Replace and so on.
namespace quorvale::protocol::view_op {

struct Replace {
    std::string id;
    ViewNode node;

    bool operator==(const Replace&) const = default;

    static constexpr auto json_record() {
        using R = Replace;
        return record("variant ViewOp::Replace", field("id", &R::id), field("node", &R::node));
    }
};

struct Props {
    std::string id;
    json::object set;
    std::vector<std::string> unset;

    bool operator==(const Props&) const = default;

    static constexpr auto json_record() {
        using R = Props;
        return record("variant ViewOp::Props", field("id", &R::id), field("set", &R::set, or_default),
                      field("unset", &R::unset, or_default));
    }
};

struct Children {
    std::string id;
    std::vector<std::string> order;
    std::vector<ViewNode> insert;

    bool operator==(const Children&) const = default;

    static constexpr auto json_record() {
        using R = Children;
        return record("variant ViewOp::Children", field("id", &R::id), field("order", &R::order),
                      field("insert", &R::insert, or_default));
    }
};

// "order" absent and null both mean no order; it is written as null then, never left out.
struct Rows {
    std::string id;
    std::vector<json::value> upsert;
    std::vector<std::string> remove;
    std::optional<std::vector<std::string>> order;

    bool operator==(const Rows&) const = default;

    static constexpr auto json_record() {
        using R = Rows;
        return record("variant ViewOp::Rows", field("id", &R::id), field("upsert", &R::upsert, or_default),
                      field("remove", &R::remove, or_default),
                      field("order", &R::order, or_default | null_if_absent));
    }
};

struct Error {
    std::string message;

    bool operator==(const Error&) const = default;

    static constexpr auto json_record() {
        return record("variant ViewOp::Error", field("message", &Error::message));
    }
};

}  // namespace quorvale::protocol::view_op

namespace quorvale::protocol {

// One operation on a view, tagged by "op" among its own members; an array gives the tag first.
// Buffered content may name the variant by its number, a parsed value only by its name.
struct ViewOp {
    using Replace = view_op::Replace;
    using Props = view_op::Props;
    using Children = view_op::Children;
    using Rows = view_op::Rows;
    using Error = view_op::Error;

    std::variant<Replace, Props, Children, Rows, Error> op;

    bool operator==(const ViewOp&) const = default;
    QUORVALE_JSON_CODEC(ViewOp);

    static constexpr auto json_union() {
        return internally_tagged("ViewOp", "op", &ViewOp::op, {"replace", "props", "children", "rows", "error"});
    }
};

// One frame of changes to a plugin's view, applied in list order. The agent checks neither the
// session nor the numbering.
struct PluginViewFrameDto {
    std::string session;
    std::uint64_t seq = 0;
    std::vector<ViewOp> ops;

    bool operator==(const PluginViewFrameDto&) const = default;
    QUORVALE_JSON_CODEC(PluginViewFrameDto);

    static constexpr auto json_record() {
        using R = PluginViewFrameDto;
        return record("PluginViewFrameDto", field("session", &R::session), field("seq", &R::seq),
                      field("ops", &R::ops));
    }
};

}  // namespace quorvale::protocol
