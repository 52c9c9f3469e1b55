/*
 * Composes the message while the reference is still intact, then moves the reference into the
 * typed payload.
 */
#include "models/no_such_template_error.hpp"

namespace dorvane::models {

base::Error MakeNoSuchTemplateError(std::string reference) {
    std::string text = "No such template: " + reference;
    return base::Error(std::move(text)).With(NoSuchTemplateError{std::move(reference)});
}

} // namespace dorvane::models
