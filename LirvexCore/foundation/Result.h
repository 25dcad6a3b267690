#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace lirvex {

// The error side of a Result, spelled out so that `Result<T, E> r = failure(e)` reads plainly.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> failure(E&& error) {
    return {std::forward<E>(error)};
}

// Success with a value or failure with an error.
template <class T, class E>
class Result {
public:
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Failure<F> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }

    friend bool operator==(const Result&, const Result&) = default;

private:
    std::variant<T, E> storage_;
};

// A result that carries no value on success.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

}  // namespace lirvex
