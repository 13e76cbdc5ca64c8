// error.hpp: error values with fixed display texts and chains of causes.
// Module errors are `CodedError<Kind>` over an enum whose texts come from `error_text(Kind)`.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvale {

// ErrorBase: what every error can say about itself.
class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    // The error's own text, without its causes.
    virtual std::string display() const = 0;
    // The error that caused this one, if any.
    virtual const ErrorBase* source() const noexcept { return nullptr; }
    // The debug form, which the process prints after "Error: ": the structure behind
    // the error. By default the text as a quoted literal, or with a cause
    // `Error { message: "<text>", source: <the cause's debug form> }`.
    virtual std::string debug() const;
};

// A text as a quoted literal with escapes: "a \"b\"\n" for a "b" and a line break.
std::string debug_quoted(std::string_view text);

// Error: a shared, type-erased error with its chain of causes. Copies share one value.
class Error {
public:
    template <typename T>
        requires std::derived_from<T, ErrorBase>
    Error(T error) : impl_(std::make_shared<T>(std::move(error))) {}
    explicit Error(std::shared_ptr<const ErrorBase> impl);

    // An error that is only its text.
    static Error message(std::string text);
    // An error of the system: the text of the error code.
    static Error system(std::error_code code);
    // A new error with `text` as its own text and this error as its cause.
    Error context(std::string text) const;

    std::string display() const { return impl_->display(); }
    std::string debug() const { return impl_->debug(); }
    const ErrorBase* source() const noexcept { return impl_->source(); }
    const ErrorBase& base() const noexcept { return *impl_; }

    template <typename T>
    const T* get_if() const noexcept {
        return dynamic_cast<const T*>(impl_.get());
    }

private:
    std::shared_ptr<const ErrorBase> impl_;
};

// An error and all of its causes joined by ": ".
std::string format_error_chain(const ErrorBase& error);
std::string format_error_chain(const Error& error);

// Fills each "{}" of `text` with the next of `args`; missing arguments leave "{}" in place.
std::string fill_placeholders(std::string_view text, const std::vector<std::string>& args);

class MessageError final : public ErrorBase {
public:
    explicit MessageError(std::string text, std::optional<Error> source = std::nullopt)
        : text_(std::move(text)), source_(std::move(source)) {}
    std::string display() const override { return text_; }
    const ErrorBase* source() const noexcept override { return source_ ? &source_->base() : nullptr; }

private:
    std::string text_;
    std::optional<Error> source_;
};

class SystemError final : public ErrorBase {
public:
    explicit SystemError(std::error_code code) : code_(code) {}
    std::string display() const override { return code_.message(); }
    // Os { code: 98, kind: AddrInUse, message: "Address already in use" }
    std::string debug() const override;
    std::error_code code() const noexcept { return code_; }

private:
    std::error_code code_;
};

// ErrorKind: an enum with a display text per case, looked up by `error_text(Kind)` through ADL.
template <typename Kind>
concept ErrorKind = std::is_enum_v<Kind> && requires(Kind kind) {
    { error_text(kind) } -> std::convertible_to<std::string_view>;
};

// A kind that names its cases for the debug form, through `error_debug_name(Kind)` found by ADL.
template <typename Kind>
concept NamedErrorKind = requires(Kind kind) {
    { error_debug_name(kind) } -> std::convertible_to<std::string_view>;
};

// CodedError: a module error. Its text is the kind's fixed text with the placeholders filled.
// Of a kind that names its cases, the debug form is the case's name followed by the carried value's
// debug form in parentheses (the cause's, else the first text as a quoted literal), or the bare name
// when it carries nothing: `Io(Os { ... })`, `Configuration("...")`, `Locked`.
template <ErrorKind Kind>
class CodedError final : public ErrorBase {
public:
    CodedError(Kind kind, std::vector<std::string> args = {}, std::optional<Error> source = std::nullopt)
        : kind_(kind), args_(std::move(args)), source_(std::move(source)) {}

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& args() const noexcept { return args_; }

    std::string display() const override { return fill_placeholders(error_text(kind_), args_); }
    const ErrorBase* source() const noexcept override { return source_ ? &source_->base() : nullptr; }
    std::string debug() const override {
        if constexpr (NamedErrorKind<Kind>) {
            std::string out(error_debug_name(kind_));
            if (source_) return out + "(" + source_->debug() + ")";
            if (!args_.empty()) return out + "(" + debug_quoted(args_.front()) + ")";
            return out;
        } else {
            return ErrorBase::debug();
        }
    }

    CodedError with_source(Error source) && {
        source_ = std::move(source);
        return std::move(*this);
    }

    friend bool operator==(const CodedError& error, Kind kind) noexcept { return error.kind_ == kind; }

private:
    Kind kind_;
    std::vector<std::string> args_;
    std::optional<Error> source_;
};

}  // namespace quorvale
