/*
 * Formats an ambiguous ID as a readable message and wraps message and record together in one
 * Error.
 */
#include "models/ambiguous_id_error.hpp"

#include "base/format.hpp"

namespace dorvane::models {

std::string AmbiguousIDError::Text() const {
    std::string text = base::Sprintf("ambiguous ID %q:", Input);
    if (Matches.empty()) {
        return text + " no matches found";
    }
    // The first match names the kind for the whole heading: two matches starting with a "task"
    // give "matches 2 tasks:".
    text += base::Sprintf(" matches %d %ss:\n", Matches.size(), Matches.front().Kind);
    for (const auto& m : Matches) {
        text += "  " + m.ID + "  " + m.Name + "  " + m.Kind + "\n";
    }
    text += "Use more characters to make it unique";
    return text;
}

base::Error MakeAmbiguousIDError(AmbiguousIDError e) {
    // The text must be built before `e` is moved into the payload.
    std::string text = e.Text();
    return base::Error(std::move(text)).With(std::move(e));
}

} // namespace dorvane::models
