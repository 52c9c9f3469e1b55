#include "base/context.hpp"

#include <stop_token>

namespace dorvane::base {

// The standard stop source gives exactly the guarantees the header promises:
// callbacks run once, on the requesting thread, outside its internal lock, and a
// callback's destructor waits for a concurrent run of it. A context is a stop
// source plus, for a child, a callback on the parent's token that stops it.
namespace detail {

using StopCallback = std::stop_callback<std::function<void()>>;

struct CallbackSlot {
    CallbackSlot(const std::stop_token& token, std::function<void()> fn)
        : callback(token, std::move(fn)) {}
    StopCallback callback;
};

struct ContextState {
    std::stop_source source;
    // Declared last so that it is deregistered from the parent first.
    std::unique_ptr<CallbackSlot> parentLink;
};

} // namespace detail

Context::Registration::Registration(std::unique_ptr<detail::CallbackSlot> s) : slot(std::move(s)) {}

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&&) noexcept = default;
Context::Registration::~Registration() = default;

Context Context::Background() {
    return Context(nullptr);
}

bool Context::Cancelled() const {
    return state != nullptr && state->source.stop_requested();
}

Status Context::Err() const {
    if (!Cancelled()) {
        return {};
    }
    return std::unexpected(Error("context canceled").With(ContextCanceled{}));
}

Context::Registration Context::OnCancel(std::function<void()> callback) const {
    if (state == nullptr) {
        return Registration();
    }
    return Registration(
        std::make_unique<detail::CallbackSlot>(state->source.get_token(), std::move(callback)));
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
    auto state = std::make_shared<detail::ContextState>();
    if (parent.state != nullptr) {
        // The link holds the child's stop source, not the child's state, so a
        // parent never keeps its children alive.
        state->parentLink = std::make_unique<detail::CallbackSlot>(
            parent.state->source.get_token(),
            [child = state->source]() mutable { child.request_stop(); });
    }
    std::stop_source source = state->source;
    return {Context(std::move(state)), [source]() mutable { source.request_stop(); }};
}

} // namespace dorvane::base
