#pragma once

// The client's side of a task stream (GET /api/v1/tasks/:id/stream):
// Server-Sent Events read back from the bytes as they arrive.

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::cli {

// One event: its name ("status", "output", "host", "end"), its id (the
// position to resume from, empty when it has none) and its data lines
// joined with LF.
struct TaskStreamEvent {
    std::string Event;
    std::string ID;
    std::string Data;
};

// Splits a stream into events. Lines end at LF; a line that starts with ":"
// is a comment (keep-alive); "field: value" sets a field (one space after the
// colon is dropped); a blank line ends the event. Events without data are
// passed over, as browsers do.
class EventStreamParser {
public:
    // The events that `bytes` completes, in order; the rest waits for more.
    std::vector<TaskStreamEvent> Feed(std::string_view bytes);

private:
    void line(std::string_view text, std::vector<TaskStreamEvent>& out);

    std::string pending; // an incomplete line
    TaskStreamEvent current;
    bool hasData = false;
};

} // namespace dorvane::cli
