#pragma once

// The error raised when a task is asked for a template (scenario) that does
// not exist. The API answers it with its own text, without the "failed to
// create task: " context; callers recognise it by type:
// err.Is<models::NoSuchTemplateError>().

#include "base/error.hpp"

#include <string>

namespace dorvane::models {

struct NoSuchTemplateError {
    std::string Reference; // the scenario ID or "name-version" as given
};

// "No such template: <reference>", carrying a NoSuchTemplateError.
base::Error MakeNoSuchTemplateError(std::string reference);

} // namespace dorvane::models
