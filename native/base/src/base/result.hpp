// result.hpp: the return type of every operation that can fail.
// A Result holds either the value or the module's error; reading the wrong side is a bug and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvale {

// Err() marks a value as the error side when building a Result: `return Err(StateError{...});`
template <typename E>
struct Err {
    // Spelled out: not every compiler of ours builds an aggregate from parentheses.
    explicit Err(E e) : error(std::move(e)) {}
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

// The two sides share one union: a std::variant<T, E> gave each Result type its variant's whole
// machinery (storage bases, visitation tables for copying, moving and destroying), emitted again
// in every unoptimised object that used the Result, some thirty functions a type against the
// handful here. It behaves as the variant did, down to holding neither side when a value that
// replaces the other side throws while it is moved in.
template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : value_(std::forward<U>(value)), side_(Side::value) {}

    template <typename G>
        requires std::is_constructible_v<E, G&&>
    Result(Err<G> err) : error_(std::move(err.error)), side_(Side::error) {}

    Result(const Result& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
        : side_(Side::neither) {
        construct_from(other);
    }

    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
        : side_(Side::neither) {
        construct_from(std::move(other));
    }

    Result& operator=(const Result& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> &&
                 std::is_copy_assignable_v<T> && std::is_copy_assignable_v<E>)
    {
        if (this == &other) return *this;
        if (side_ != other.side_) return *this = Result(other);
        if (side_ == Side::value) value_ = other.value_;
        else if (side_ == Side::error) error_ = other.error_;
        return *this;
    }

    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                               std::is_nothrow_move_constructible_v<E> &&
                                               std::is_nothrow_move_assignable_v<T> &&
                                               std::is_nothrow_move_assignable_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E> &&
                 std::is_move_assignable_v<T> && std::is_move_assignable_v<E>)
    {
        if (this == &other) return *this;
        if (side_ != other.side_) {
            destroy();
            construct_from(std::move(other));
        } else if (side_ == Side::value) {
            value_ = std::move(other.value_);
        } else if (side_ == Side::error) {
            error_ = std::move(other.error_);
        }
        return *this;
    }

    ~Result() { destroy(); }

    [[nodiscard]] bool ok() const noexcept { return side_ == Side::value; }
    [[nodiscard]] bool has_error() const noexcept { return side_ == Side::error; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? value_ : static_cast<T>(std::forward<U>(fallback));
    }

private:
    enum class Side : unsigned char { value, error, neither };

    T& checked_value() {
        if (!ok()) detail::bad_result_access("value() of a Result holding an error");
        return value_;
    }
    E& checked_error() {
        if (!has_error()) detail::bad_result_access("error() of a Result holding a value");
        return error_;
    }

    // Only on a Result that holds neither side; it holds the other's once the value is in.
    template <typename R>
    void construct_from(R&& other) {
        if (other.side_ == Side::value) {
            ::new (static_cast<void*>(std::addressof(value_))) T(std::forward<R>(other).value_);
        } else if (other.side_ == Side::error) {
            ::new (static_cast<void*>(std::addressof(error_))) E(std::forward<R>(other).error_);
        }
        side_ = other.side_;
    }

    void destroy() noexcept {
        if (side_ == Side::value) value_.~T();
        else if (side_ == Side::error) error_.~E();
        side_ = Side::neither;
    }

    union {
        T value_;
        E error_;
    };
    Side side_;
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
