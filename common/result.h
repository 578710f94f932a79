// The value-or-error result every fallible operation returns; an error is a message plus the context
// messages its callers added on the way up ("reading {}: {}").
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// A broken invariant: print the message and stop the program.
[[noreturn]] void fatal(const std::string& message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
    fatal(fmt::format(f, std::forward<Args>(args)...));
}

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <class... Args>
    static Error make(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Adds an outer context message; the full text reads "context: inner".
    template <class... Args>
    Error context(fmt::format_string<Args...> f, Args&&... args) const {
        Error e = *this;
        e.chain_.insert(e.chain_.begin(), fmt::format(f, std::forward<Args>(args)...));
        return e;
    }

    // The innermost message, without context.
    const std::string& root() const { return chain_.back(); }
    const std::vector<std::string>& chain() const { return chain_; }
    std::string message() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

private:
    std::vector<std::string> chain_;  // outermost first
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    explicit operator bool() const { return v_.index() == 0; }
    bool ok() const { return v_.index() == 0; }

    // Reading the wrong side is a broken invariant; the message says which error was ignored.
    T& value() & { return *value_ptr(*this); }
    const T& value() const& { return *value_ptr(*this); }
    T&& value() && { return std::move(*value_ptr(*this)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        if (const Error* e = std::get_if<1>(&v_)) return *e;
        fatal("Result::error() called on a value");
    }

private:
    template <class Self>
    static auto* value_ptr(Self& self) {
        if (auto* v = std::get_if<0>(&self.v_)) return v;
        fatal("Result::value() called on an error: {}", std::get<1>(self.v_).message());
    }

    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    explicit operator bool() const { return !failed_; }
    bool ok() const { return !failed_; }
    const Error& error() const {
        if (!failed_) fatal("Result::error() called on a success");
        return error_;
    }

private:
    Error error_{std::string()};
    bool failed_ = false;
};

inline Result<void> success() { return {}; }
