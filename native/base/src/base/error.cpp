// error.cpp: error values with fixed display texts and chains of causes.
// Texts are joined exactly as shown to users and written to logs, so no decoration is added.
#include "base/error.hpp"

namespace quorvale {

Error::Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

Error Error::message(std::string text) {
    return Error(MessageError(std::move(text)));
}

Error Error::system(std::error_code code) {
    return Error(SystemError(code));
}

Error Error::context(std::string text) const {
    return Error(MessageError(std::move(text), *this));
}

std::string format_error_chain(const ErrorBase& error) {
    std::string chain = error.display();
    for (const ErrorBase* cause = error.source(); cause != nullptr; cause = cause->source()) {
        chain += ": ";
        chain += cause->display();
    }
    return chain;
}

std::string format_error_chain(const Error& error) {
    return format_error_chain(error.base());
}

std::string fill_placeholders(std::string_view text, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(text.size());
    std::size_t next_arg = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, 2, "{}") == 0 && next_arg < args.size()) {
            out += args[next_arg++];
            pos += 2;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

}  // namespace quorvale
