#pragma once

// Gathering log lines written in a burst, so that a destination receives
// many lines with one write instead of one write each.

#include "log/logger.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::log {

// While a LineBatch is open on a thread, WriteLine calls on that thread queue
// their lines per destination instead of writing them; the batch hands each
// destination its lines in one Write when it is flushed or closed, and
// earlier when they reach kMaxBytes. Event loops open one around a round of
// ready handlers, so a line waits until the round ends: microseconds.
// Batches nest; the innermost one is current.
class LineBatch {
public:
    // Below the 4 KiB a pipe writes without interleaving other writers.
    static constexpr std::size_t kMaxBytes = 4000;

    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

    // The batch open on this thread, or null.
    static LineBatch* Current();

    void Add(const std::shared_ptr<Writer>& out, std::string_view line);
    // Writes what is queued; errors are dropped, as WriteLine's callers do.
    void Flush();

private:
    struct Pending {
        std::shared_ptr<Writer> out;
        std::string text;
    };
    std::vector<Pending> pending; // one per destination: a handful at most
    LineBatch* previous;
};

// Writes `line` to `out`, or queues it in the thread's open batch. Failures
// to write are not reported: for lines whose loss only costs the log.
void WriteLine(const std::shared_ptr<Writer>& out, std::string_view line);

} // namespace dorvane::log
