#pragma once

// Cancellation that travels with a call, in the manner of Go's context.Context.
//
// A `Context` is a cheap, copyable handle to shared state. `Background()` is
// never cancelled. `WithCancel(parent)` gives a child and the function that
// cancels it; cancelling a parent cancels every child derived from it, never the
// other way round. Work that blocks (a running `ansible-playbook`) registers an
// `OnCancel` callback to be woken.
//
// All operations are thread-safe. Callbacks run exactly once, on the thread
// that cancels (or, when the context is already cancelled, on the thread that
// registers), and never under a lock of this module, so a callback may use the
// context freely.

#include "base/error.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace dorvane::base {

// Tag carried by the error that `Context::Err()` returns, so callers can tell a
// cancelled operation from a failed one without looking at text.
struct ContextCanceled {};

namespace detail {
struct ContextState;
struct CallbackSlot;
} // namespace detail

class Context {
public:
    // Keeps an `OnCancel` callback registered for as long as it lives. Once the
    // destructor returns, the callback is not running and will never run: a
    // callback that is running on another thread at that moment is waited for.
    class Registration {
    public:
        Registration();
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();

    private:
        friend class Context;
        explicit Registration(std::unique_ptr<detail::CallbackSlot> slot);
        std::unique_ptr<detail::CallbackSlot> slot;
    };

    // The root context: never cancelled.
    static Context Background();

    bool Cancelled() const;

    // Success while the context is live; the error "context canceled" (tagged
    // `ContextCanceled`) once it has been cancelled.
    [[nodiscard]] Status Err() const;

    // Runs `callback` when the context is cancelled, at once when it already is.
    // On `Background()` the callback never runs.
    [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

private:
    friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
    explicit Context(std::shared_ptr<detail::ContextState> s) : state(std::move(s)) {}

    std::shared_ptr<detail::ContextState> state; // null for Background()
};

// A child of `parent` and the function that cancels it. The function may be
// called any number of times from any thread; only the first call counts.
// Copies of the returned context share its state.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

} // namespace dorvane::base
