// Failures travel as values: a Result holds either a value or an Error.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qvel {

struct Error {
    std::string text;
};

// Empty when the operation succeeded.
using Failure = std::optional<Error>;

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

}  // namespace qvel
