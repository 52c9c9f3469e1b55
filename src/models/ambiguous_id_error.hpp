#pragma once

// The error raised when a short ID or prefix matches more than one record.
// Callers recognise it by type: err.Is<models::AmbiguousIDError>().

#include "base/error.hpp"

#include <string>
#include <vector>

namespace dorvane::models {

struct MatchInfo {
    std::string ID;
    std::string Name; // empty for tasks
    std::string Kind; // "task", "scenario" or "plugin"
};

struct AmbiguousIDError {
    std::string Input;
    std::vector<MatchInfo> Matches;

    // ambiguous ID "ab": matches 2 tasks:\n  <id>    task\n...Use more characters to make it unique
    std::string Text() const;
};

// An Error carrying `e` as its payload and its text as the message.
base::Error MakeAmbiguousIDError(AmbiguousIDError e);

} // namespace dorvane::models
