// Errors as values: a message plus an immutable chain of causes, outermost context first.
// Owns no I/O; safe to copy between threads (the chain is shared and never mutated).
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace bookglass {

class Error {
public:
    Error() = default;

    explicit Error(std::string message) : message_(std::move(message)) {}

    // Keeps the operating system's own text ("No such file or directory").
    static Error from(const std::error_code& ec) { return Error{ec.message()}; }

    // Wraps this error under a new outer message: the top line says what we were doing.
    [[nodiscard]] Error context(std::string outer) const& {
        Error e{std::move(outer)};
        e.cause_ = std::make_shared<const Error>(*this);
        return e;
    }

    [[nodiscard]] Error context(std::string outer) && {
        Error e{std::move(outer)};
        e.cause_ = std::make_shared<const Error>(std::move(*this));
        return e;
    }

    const std::string& message() const { return message_; }

    const Error* cause() const { return cause_.get(); }

    // Messages of the causes, nearest first (the message itself is not included).
    std::vector<std::string> causes() const;

    // The message and its causes on one line, joined by ": " (for log lines).
    std::string one_line() const;

    // "Error: <message>", then a blank line, "Caused by:" and the indented causes when present.
    std::string report() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design

    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }

    explicit operator bool() const { return ok(); }

    T& operator*() & { return std::get<0>(v_); }

    const T& operator*() const& { return std::get<0>(v_); }

    T&& operator*() && { return std::get<0>(std::move(v_)); }

    T* operator->() { return &std::get<0>(v_); }

    const T* operator->() const { return &std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }

    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;

    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

    bool ok() const { return !failed_; }

    explicit operator bool() const { return ok(); }

    const Error& error() const& { return error_; }

    Error&& error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace bookglass
