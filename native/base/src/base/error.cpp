// error.cpp: error values with fixed display texts and chains of causes.
// Texts are joined exactly as shown to users and written to logs, so no decoration is added.
#include "base/error.hpp"

#include <cerrno>

namespace quorvale {

Error::Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

Error Error::message(std::string text) {
    return Error(MessageError(std::move(text)));
}

Error Error::system(std::error_code code) {
    return Error(SystemError(code));
}

// The new error holds a copy of this one, which shares the same value, so the cause outlives the
// caller's object and this error stays unchanged.
Error Error::context(std::string text) const {
    return Error(MessageError(std::move(text), *this));
}

// Escapes quotes, backslashes and control characters one byte at a time; bytes from 0x80 up, and
// so UTF-8 text, pass through as they are.
std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // The cast is needed where char is signed: a UTF-8 byte would be negative there,
                // count as below 0x20 and be escaped.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10) out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(kHex[static_cast<unsigned char>(c) & 0x0F]);
                    out.push_back('}');
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Recurses through the virtual debug() of the cause, so each link is shown in its own form. The
// text "open" over a plain cause "gone" gives Error { message: "open", source: "gone" }.
std::string ErrorBase::debug() const {
    const ErrorBase* cause = source();
    if (cause == nullptr) return debug_quoted(display());
    return "Error { message: " + debug_quoted(display()) + ", source: " + cause->debug() + " }";
}

namespace {

// The name of the kind of an operating-system error, for the common ones.
std::string_view os_error_kind(const std::error_code& code) {
    // The numbers below are errno values, so they only mean something in these two categories;
    // another category may use the same number for something else.
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return "Other";
    switch (code.value()) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        case EWOULDBLOCK: return "WouldBlock";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case ENOSPC: return "StorageFull";
        case EINTR: return "Interrupted";
        default: return "Uncategorized";
    }
}

}  // namespace

std::string SystemError::debug() const {
    return "Os { code: " + std::to_string(code_.value()) + ", kind: " + std::string(os_error_kind(code_)) +
           ", message: " + debug_quoted(code_.message()) + " }";
}

// Walks the chain in a loop, outermost error first: "open" caused by "read" caused by "gone" gives
// "open: read: gone". An error without a cause gives just its own text.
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

// One pass from left to right. Inserted arguments are not scanned again, so an argument that
// itself contains "{}" stays as it is, and surplus arguments are ignored. "{} of {}" with the
// single argument "3" gives "3 of {}".
std::string fill_placeholders(std::string_view text, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(text.size());
    std::size_t next_arg = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // At the last character compare sees only one character, which cannot equal "{}", so a
        // lone "{" at the end is copied as text.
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
