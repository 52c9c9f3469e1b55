#pragma once

// The live view of running tasks behind GET /api/v1/tasks/:id/stream.
//
// A stream sends Server-Sent Events:
//   status  the task record (as GET /tasks/:id answers it), at once and
//           whenever it changes
//   output  new bytes of a step's live output file; each line of them is its
//           own "data:" line, so joining the data lines with LF gives the
//           bytes back exactly (a chunk may end inside a line: the next one
//           goes on with it)
//   host    one host_result line of a step's events file, as written
//   end     the final task record, after everything else; then the server
//           closes the stream
// `output` and `host` events carry `id: <step>:<output offset>:<events
// offset>`, the position after the event in the step's two files. A client
// that reconnects with that id as Last-Event-ID goes on from there without
// loss or repetition; `?step=N&offset=K` starts at byte K of step N's output
// (and at the start of its events).
//
// TaskStreamHub keeps one feed per task with subscribers. A single poller
// thread, running only while some feed has subscribers, looks at each feed
// every `interval`, or a few intervals when the last look sent to many
// subscribers (NextLook) (the thread starts with the first subscriber and waits
// idle while nobody follows a task): the task's record, then what was added to the live files
// of the step the feed is at. New bytes are read once and fanned out to every
// subscriber that is up to date; a subscriber that started further back (a
// resumed stream, or one that joined late) reads its own way forward, paced
// by how fast its client takes what it is sent. A feed ends when its last
// subscriber goes.

#include "base/error.hpp"
#include "http/request.hpp"
#include "models/task.hpp"

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace dorvane::api {

// Where a stream stands: a step (from 0), and byte offsets into its live
// output file and its events file.
struct StreamPosition {
    std::size_t Step = 0;
    std::uint64_t Output = 0;
    std::uint64_t Events = 0;
    auto operator<=>(const StreamPosition&) const = default;
};

// "<step>:<output>:<events>".
std::string FormatEventID(const StreamPosition& pos);
// "<step>:<output>" (events from 0) or "<step>:<output>:<events>", decimal
// numbers only; nothing when `id` is anything else.
std::optional<StreamPosition> ParseEventID(std::string_view id);

// One event: "event: <name>", "id: <id>" when `id` is not empty, `data` split
// at LF into "data: " lines, and the blank line that ends the event.
std::string FormatEvent(std::string_view name, std::string_view id, std::string_view data);

// How long the poller waits after a look that made `sent` sends to
// subscribers: `interval` up to 31 of them, longer when a look fans out to
// more (one more interval per 16, up to 6 intervals, 120 ms at the default
// 20 ms, from 96 of them). A line then waits at most that long, and the
// socket writes per second, each of which wakes a client, stay near 800
// for anything between 32 and 100 followers instead of growing with them.
std::chrono::milliseconds NextLook(std::chrono::milliseconds interval, std::size_t sent);

// Paces the looks that pokes ask for: a poke after a quiet spell is served
// at once, and up to `burst` in a row; pokes that keep coming are served one
// per `gap` on average. Serve(now) gives the time the poke at `now` is served
// at, and counts it.
class PokePacer {
public:
    using Clock = std::chrono::steady_clock;
    PokePacer(std::chrono::milliseconds meanGap, int maxBurst) : gap(meanGap), burst(maxBurst) {}
    Clock::time_point Serve(Clock::time_point now);

private:
    std::chrono::milliseconds gap;
    int burst;
    // When the pokes served so far would be paid off at one per gap.
    Clock::time_point paidOff{};
};

// The task's record, or the error that it cannot be read (deleted).
using TaskLookup = std::function<base::Result<models::Task>(const std::string& taskID)>;
// A number that changes whenever any task record changes (nothing: unknown,
// the record is read at every look).
using TableVersion = std::function<std::optional<std::uint64_t>()>;

class TaskStreamHub {
public:
    // `baseDir` is the storage directory, already expanded.
    // With `version`, a look reads the task's record only when the version
    // moved since its last read.
    TaskStreamHub(TaskLookup lookup,
                  std::filesystem::path baseDir,
                  std::chrono::milliseconds interval = std::chrono::milliseconds{20},
                  TableVersion version = nullptr);
    // Stops the poller; streams still subscribed are closed.
    ~TaskStreamHub();
    TaskStreamHub(const TaskStreamHub&) = delete;
    TaskStreamHub& operator=(const TaskStreamHub&) = delete;

    // Sends `sink` the task's record, then everything from `from` on, until
    // the task has ended (the stream is closed after `end`), the client goes
    // away or the task disappears (the stream is closed without `end`).
    void Subscribe(const std::string& taskID,
                   StreamPosition from,
                   std::shared_ptr<http::StreamSink> sink);

    // Some task changed: the poller looks at once instead of at the end of
    // its interval, so that a status change or the end of a task reaches the
    // streams without the wait; changes that keep coming (host results of a
    // large inventory) bring at most one look per 5 ms on average
    // (PokePacer). While looks are spaced out for many subscribers
    // (NextLook), they stay so. Cheap and safe from any thread, under any
    // lock.
    void Poke();

    // Feeds with subscribers, and reads of live files that found new bytes so
    // far, in every hub of the process (for tests and benchmarks: many
    // subscribers must not multiply the reads).
    std::size_t Feeds() const;
    std::uint64_t FileReads() const;

private:
    struct Feed;
    struct Subscriber;
    void run();
    // One look at `feed`; false when it has no subscriber left.
    bool poll(Feed& feed);

    TaskLookup lookup;
    TableVersion tableVersion;
    std::filesystem::path baseDir;
    std::chrono::milliseconds interval;

    mutable std::mutex mu;
    std::condition_variable wake;
    std::map<std::string, std::shared_ptr<Feed>> feeds;
    bool stopping = false;
    bool poked = false;
    std::thread poller;
};

} // namespace dorvane::api
