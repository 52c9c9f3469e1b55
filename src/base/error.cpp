/*
 * Builds errors that own their cause in a shared const object, so copies of an error share one
 * chain.
 */
#include "base/error.hpp"

namespace dorvane::base {

Error Error::WithCause(std::string message, Error cause) {
    Error e(std::move(message));
    e.wrapped = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::Wrapping(std::string context, Error cause) {
    context += ": ";
    context += cause.message();
    return WithCause(std::move(context), std::move(cause));
}

Error Error::Wrap(Error cause) && {
    text += ": ";
    // Must come before the move, which may empty `cause`.
    text += cause.message();
    wrapped = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
}

} // namespace dorvane::base
