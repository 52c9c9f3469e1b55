#pragma once

// Errors are values. An `Error` holds a message, the cause it wraps (if any) and
// an optional typed payload that callers test for with `Is<T>()` / `As<T>()`.
// The message of an error that wraps a cause already contains the cause's text
// ("context: cause"), so printing `message()` prints the whole chain.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace dorvane::base {

class Error;

template <class T> using Result = std::expected<T, Error>;

// A result without a value: success or an `Error`.
using Status = std::expected<void, Error>;

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : text(std::move(message)) {}

    // Builds "context: cause" and keeps `cause` for type tests.
    static Error Wrapping(std::string context, Error cause);

    // An error whose complete text is `message` (already holding the cause's
    // text, as Errorf's %w does) and that keeps `cause` for type tests.
    static Error WithCause(std::string message, Error cause);

    // Appends ": <cause message>" to this error and keeps `cause` for type tests.
    Error Wrap(Error cause) &&;

    // Attaches a typed payload (for example an AmbiguousIDError record).
    template <class T> Error With(T payload) && {
        tag = std::make_shared<std::any>(std::move(payload));
        return std::move(*this);
    }

    const std::string& message() const { return text; }
    const Error* cause() const { return wrapped.get(); }

    // The first payload of type T in this error or its chain of causes.
    template <class T> const T* As() const {
        for (const Error* e = this; e != nullptr; e = e->wrapped.get()) {
            if (e->tag) {
                if (const T* p = std::any_cast<T>(e->tag.get())) {
                    return p;
                }
            }
        }
        return nullptr;
    }

    template <class T> bool Is() const { return As<T>() != nullptr; }

    // Lets `return someError;` produce a failed Result of any value type.
    template <class T>
    operator std::expected<T, Error>() const& { // NOLINT(google-explicit-constructor)
        return std::unexpected(*this);
    }
    template <class T>
    operator std::expected<T, Error>() && { // NOLINT(google-explicit-constructor)
        return std::unexpected(std::move(*this));
    }

private:
    std::string text;
    std::shared_ptr<const Error> wrapped;
    std::shared_ptr<std::any> tag;
};

// Returns early from the enclosing function when `expr` (a Status or Result)
// holds an error, passing that error on unchanged. For sequences of checks,
// such as record decoders, where each early return would otherwise take three
// lines.
#define DORVANE_TRY(expr)                                                                          \
    do {                                                                                           \
        if (auto dorvaneTryResult_ = (expr); !dorvaneTryResult_) {                                 \
            return std::move(dorvaneTryResult_).error();                                           \
        }                                                                                          \
    } while (0)

// Tags shared across modules.
struct NotFound {}; // a file or record that does not exist

} // namespace dorvane::base
