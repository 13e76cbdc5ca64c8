// result.hpp: the return type of every operation that can fail.
// A Result holds either the value or the module's error; reading the wrong side is a bug and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvale {

// Err() marks a value as the error side when building a Result: `return Err(StateError{...});`
template <typename E>
struct Err {
    E error;
};
template <typename E>
Err(E) -> Err<E>;

namespace detail {
[[noreturn]] inline void bad_result_access(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::abort();
}
}  // namespace detail

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <typename G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> err) : storage_(std::in_place_index<1>, std::move(err.error)) {}

    [[nodiscard]] bool ok() const noexcept { return storage_.index() == 0; }
    [[nodiscard]] bool has_error() const noexcept { return storage_.index() == 1; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(checked_value()); }
    const T& value() const& { return std::get<0>(checked_value()); }
    T&& value() && { return std::move(std::get<0>(checked_value())); }

    E& error() & { return std::get<1>(checked_error()); }
    const E& error() const& { return std::get<1>(checked_error()); }
    E&& error() && { return std::move(std::get<1>(checked_error())); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E>& checked_value() {
        if (!ok()) detail::bad_result_access("value() of a Result holding an error");
        return storage_;
    }
    const std::variant<T, E>& checked_value() const {
        if (!ok()) detail::bad_result_access("value() of a Result holding an error");
        return storage_;
    }
    std::variant<T, E>& checked_error() {
        if (ok()) detail::bad_result_access("error() of a Result holding a value");
        return storage_;
    }
    const std::variant<T, E>& checked_error() const {
        if (ok()) detail::bad_result_access("error() of a Result holding a value");
        return storage_;
    }

    std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing; `return {};` reports it.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;

    template <typename G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> err) : error_(std::in_place, std::move(err.error)) {}

    [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
    [[nodiscard]] bool has_error() const noexcept { return error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    void value() const {
        if (!ok()) detail::bad_result_access("value() of a Result holding an error");
    }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    E& checked_error() {
        if (ok()) detail::bad_result_access("error() of a Result holding a value");
        return *error_;
    }

    std::optional<E> error_;
};

}  // namespace quorvale
