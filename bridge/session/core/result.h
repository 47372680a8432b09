#pragma once
// The one result type of the bridge: a value, or an error sentence for the page.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tovel_session_lib
{
/** An error sentence; wraps the text so that a Result<std::string> stays unambiguous. */
struct Error
{
    std::string text;
};

inline Error error (std::string text) { return Error { std::move (text) }; }

template <typename T>
class [[nodiscard]] Result
{
public:
    Result (T value) : state (std::in_place_index<0>, std::move (value)) {}
    Result (Error e) : state (std::in_place_index<1>, std::move (e.text)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0> (state); }
    const T& value() const& { return std::get<0> (state); }
    T&& value() && { return std::get<0> (std::move (state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    /** The error sentence; empty when the result holds a value. */
    const std::string& error() const
    {
        static const std::string none;
        return ok() ? none : std::get<1> (state);
    }

private:
    std::variant<T, std::string> state;
};

template <>
class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result (Error e) : failure (std::move (e.text)) {}

    bool ok() const { return ! failure.has_value(); }
    explicit operator bool() const { return ok(); }

    const std::string& error() const
    {
        static const std::string none;
        return failure ? *failure : none;
    }

private:
    std::optional<std::string> failure;
};

using Status = Result<void>;
} // namespace tovel_session_lib
