/*
 * Turns stream bytes, cut at arbitrary points, into finished events. Feed slices out the LF-ended
 * lines and hands each to line(), which fills `current` until a blank line pushes it to the
 * output. `pending`, `current` and `hasData` survive between calls, so one parser must see one
 * stream's chunks in order.
 */
#include "cli/event_stream.hpp"

namespace dorvane::cli {

std::vector<TaskStreamEvent> EventStreamParser::Feed(std::string_view bytes) {
    std::vector<TaskStreamEvent> out;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            pending.append(bytes);
            break;
        }
        if (pending.empty()) {
            line(bytes.substr(0, nl), out);
        } else {
            pending.append(bytes.substr(0, nl));
            line(pending, out);
            pending.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
    return out;
}

void EventStreamParser::line(std::string_view text, std::vector<TaskStreamEvent>& out) {
    if (text.empty()) {
        if (hasData) {
            out.push_back(std::move(current));
        }
        // Also runs for an event without data, so its name and id cannot leak into the next one;
        // after the move it puts `current` back into a known empty state.
        current = {};
        hasData = false;
        return;
    }
    if (text.front() == ':') {
        return;
    }
    const std::size_t colon = text.find(':');
    std::string_view name = text.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
    }
    if (name == "event") {
        current.Event.assign(value);
    } else if (name == "id") {
        current.ID.assign(value);
    } else if (name == "data") {
        if (hasData) {
            current.Data += '\n';
        }
        current.Data.append(value);
        hasData = true;
    }
}

} // namespace dorvane::cli
