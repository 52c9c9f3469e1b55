#include "api/task_stream.hpp"

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "storage/layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

namespace dorvane::api {

namespace {

// What one look at a feed reads of its live files at most, and what a
// subscriber that is behind reads for itself per look, while its client has
// less than kCatchUpBacklog unsent.
constexpr std::size_t kTickBytes = 256 * 1024;
constexpr std::size_t kCatchUpBacklog = 256 * 1024;
// The largest `output` event, well under the transport's backlog bound.
constexpr std::size_t kEventBytes = 64 * 1024;
// A look that sent more than this many pieces (one per subscriber with
// something new) makes the next look wait longer, up to kMaxStretch
// intervals: every piece is a socket write that wakes a client, and a busy
// task with many readers then gets fewer, larger writes instead of one per
// reader per interval.
constexpr std::size_t kSendsPerLook = 16;
constexpr std::size_t kMaxStretch = 6;
// The average time between looks that pokes bring, and how many may come
// in a row: a status change after a quiet spell is looked at at once (a step
// and its task end a few milliseconds apart), a record that changes all the
// time (host results of a large inventory) costs at most one look per gap.
constexpr std::chrono::milliseconds kPokeGap{5};
constexpr int kPokeBurst = 4;
// An events line longer than this is skipped as broken.
constexpr std::size_t kMaxEventLine = 1024 * 1024;

std::atomic<std::uint64_t> fileReads{0};

bool stepFinished(std::string_view status) {
    return status == models::kExecCompleted || status == models::kExecFailed ||
           status == models::kExecCancelled;
}

bool parseNumber(std::string_view text, std::uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Up to `max` bytes of `fd` from `offset`. The bytes are read into a
// buffer kept by the thread, so that a look that finds little costs no
// allocation and no clearing of the whole budget.
std::string readAt(int fd, std::uint64_t offset, std::size_t max) {
    if (fd < 0 || max == 0) {
        return {};
    }
    thread_local std::unique_ptr<char[]> buffer;
    thread_local std::size_t capacity = 0;
    if (capacity < max) {
        buffer = std::make_unique_for_overwrite<char[]>(max);
        capacity = max;
    }
    std::size_t got = 0;
    while (got < max) {
        ssize_t n = ::pread(fd, buffer.get() + got, max - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
        ++fileReads;
    }
    return std::string(buffer.get(), got);
}

// One complete line of an events file: where it ends (after its LF) and,
// for a host_result, its text (empty for lines that are passed over).
struct EventLine {
    std::uint64_t end = 0;
    std::string host;
};

// The live files of one step, opened once they exist.
struct StepFiles {
    std::size_t step = 0;
    bool opened = false;
    base::UniqueFd output;
    base::UniqueFd events;
    bool warned = false; // a broken events line was logged

    void at(const storage::Layout& layout, const std::string& id, std::size_t s) {
        if (opened && step == s && output.get() >= 0 && events.get() >= 0) {
            return;
        }
        if (!opened || step != s) {
            output = base::UniqueFd();
            events = base::UniqueFd();
            warned = false;
        }
        step = s;
        opened = true;
        if (output.get() < 0) {
            output =
                base::UniqueFd(::open(layout.TaskStepOutput(id, s).c_str(), O_RDONLY | O_CLOEXEC));
        }
        if (events.get() < 0) {
            events =
                base::UniqueFd(::open(layout.TaskStepEvents(id, s).c_str(), O_RDONLY | O_CLOEXEC));
        }
    }

    // Complete lines of the events file from `offset`, about `max` bytes.
    std::vector<EventLine>
    eventLines(std::uint64_t offset, std::size_t max, const std::string& id) {
        std::vector<EventLine> lines;
        std::string text = readAt(events.get(), offset, max);
        std::size_t start = 0;
        while (true) {
            const std::size_t nl = text.find('\n', start);
            if (nl == std::string::npos) {
                break;
            }
            EventLine line{offset + nl + 1, {}};
            std::string_view body(text.data() + start, nl - start);
            auto value = base::json::Parse(body);
            const bool valid = value && value->is_object() && value->contains("event") &&
                               (*value)["event"].is_string();
            if (!valid) {
                if (!warned) {
                    log::Warn("Skipping a malformed line of a task events file",
                              {{"task_id", id}, {"step", static_cast<std::int64_t>(step)}});
                    warned = true;
                }
            } else if ((*value)["event"].get<std::string>() == "host_result") {
                line.host.assign(body);
            }
            lines.push_back(std::move(line));
            start = nl + 1;
        }
        if (lines.empty() && text.size() >= kMaxEventLine) {
            // A line this long is not one the callback writes: pass over it.
            lines.push_back({offset + text.size(), {}});
        }
        return lines;
    }
};

void appendOutputEvents(std::string& out, std::string_view data, StreamPosition& pos) {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kEventBytes);
        pos.Output += n;
        out += FormatEvent("output", FormatEventID(pos), data.substr(0, n));
        data.remove_prefix(n);
    }
}

void appendHostEvents(std::string& out,
                      const std::vector<EventLine>& lines,
                      std::size_t from,
                      StreamPosition& pos) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        pos.Events = lines[i].end;
        if (!lines[i].host.empty()) {
            out += FormatEvent("host", FormatEventID(pos), lines[i].host);
        }
    }
}

} // namespace

std::chrono::milliseconds NextLook(std::chrono::milliseconds interval, std::size_t sent) {
    const std::size_t stretch = std::clamp<std::size_t>(sent / kSendsPerLook, 1, kMaxStretch);
    return interval * static_cast<std::chrono::milliseconds::rep>(stretch);
}

PokePacer::Clock::time_point PokePacer::Serve(Clock::time_point now) {
    // A generic cell rate algorithm: every served poke adds one gap to
    // `paidOff`, and a poke waits while that lies more than `burst - 1`
    // gaps ahead.
    paidOff = std::max(paidOff, now);
    const auto at = std::max(now, paidOff - gap * (burst - 1));
    paidOff += gap;
    return at;
}

std::string FormatEventID(const StreamPosition& pos) {
    return std::to_string(pos.Step) + ":" + std::to_string(pos.Output) + ":" +
           std::to_string(pos.Events);
}

std::optional<StreamPosition> ParseEventID(std::string_view id) {
    std::uint64_t parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (count < 3) {
        const std::size_t colon = id.find(':');
        if (!parseNumber(id.substr(0, colon), parts[count])) {
            return std::nullopt;
        }
        ++count;
        if (colon == std::string_view::npos) {
            break;
        }
        id.remove_prefix(colon + 1);
        if (count == 3) {
            return std::nullopt;
        }
    }
    if (count < 2) {
        return std::nullopt;
    }
    return StreamPosition{static_cast<std::size_t>(parts[0]), parts[1], parts[2]};
}

std::string FormatEvent(std::string_view name, std::string_view id, std::string_view data) {
    std::string out;
    out.reserve(data.size() + name.size() + id.size() + 32);
    out += "event: ";
    out += name;
    out += '\n';
    if (!id.empty()) {
        out += "id: ";
        out += id;
        out += '\n';
    }
    while (true) {
        const std::size_t nl = data.find('\n');
        out += "data: ";
        out += data.substr(0, nl);
        out += '\n';
        if (nl == std::string_view::npos) {
            break;
        }
        data.remove_prefix(nl + 1);
    }
    out += '\n';
    return out;
}

struct TaskStreamHub::Subscriber {
    std::shared_ptr<http::StreamSink> sink;
    StreamPosition pos;
    StepFiles files;     // its own, for reading where the feed no longer is
    bool joining = true; // has the current record; not yet told of changes
};

struct TaskStreamHub::Feed {
    std::string taskID;
    storage::Layout layout{""};

    std::mutex mu;
    std::vector<Subscriber> incoming; // guarded by mu

    // The poller's alone.
    std::vector<Subscriber> subs;
    bool started = false;
    StreamPosition pos;
    StepFiles files;
    std::string record;  // the last one sent as `status`
    std::string current; // the JSON of `task`
    std::optional<models::Task> task;
    std::optional<std::uint64_t> version; // the table's, when `task` was read
    std::size_t sent = 0;                 // sends of the last look
};

TaskStreamHub::TaskStreamHub(TaskLookup taskLookup,
                             std::filesystem::path storageDir,
                             std::chrono::milliseconds every,
                             TableVersion version)
    : lookup(std::move(taskLookup)), tableVersion(std::move(version)),
      baseDir(std::move(storageDir)), interval(every) {}

TaskStreamHub::~TaskStreamHub() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    wake.notify_all();
    if (poller.joinable()) {
        poller.join();
    }
    for (auto& [id, feed] : feeds) {
        for (auto& s : feed->subs) {
            s.sink->Close();
        }
        for (auto& s : feed->incoming) {
            s.sink->Close();
        }
    }
}

void TaskStreamHub::Subscribe(const std::string& taskID,
                              StreamPosition from,
                              std::shared_ptr<http::StreamSink> sink) {
    {
        std::lock_guard lock(mu);
        if (stopping) {
            sink->Close();
            return;
        }
        // Started with the first stream, on a thread that has the server's
        // signal mask (the hub itself is built before the mask is set), so
        // that the poller never receives the signals meant for sigwait.
        if (!poller.joinable()) {
            poller = std::thread([this] { run(); });
        }
        auto& feed = feeds[taskID];
        if (!feed) {
            feed = std::make_shared<Feed>();
            feed->taskID = taskID;
            feed->layout = storage::Layout(baseDir);
        }
        std::lock_guard feedLock(feed->mu);
        feed->incoming.push_back(Subscriber{std::move(sink), from, {}});
    }
    wake.notify_all();
}

std::size_t TaskStreamHub::Feeds() const {
    std::lock_guard lock(mu);
    return feeds.size();
}

std::uint64_t TaskStreamHub::FileReads() const {
    return fileReads.load();
}

void TaskStreamHub::Poke() {
    {
        std::lock_guard lock(mu);
        if (poked || feeds.empty()) {
            return;
        }
        poked = true;
    }
    wake.notify_all();
}

void TaskStreamHub::run() {
    PokePacer pacer(kPokeGap, kPokeBurst);
    std::unique_lock lock(mu);
    while (true) {
        wake.wait(lock, [this] { return stopping || !feeds.empty(); });
        if (stopping) {
            return;
        }
        poked = false;
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Feed>> round;
        round.reserve(feeds.size());
        for (auto& [id, feed] : feeds) {
            round.push_back(feed);
        }
        lock.unlock();
        std::vector<std::shared_ptr<Feed>> idle;
        std::size_t sent = 0;
        for (auto& feed : round) {
            if (!poll(*feed)) {
                idle.push_back(feed);
            }
            sent += feed->sent;
        }
        lock.lock();
        for (auto& feed : idle) {
            // A subscriber that came in since the look keeps the feed.
            std::lock_guard feedLock(feed->mu);
            if (feed->incoming.empty()) {
                feeds.erase(feed->taskID);
            }
        }
        const auto next = NextLook(interval, sent);
        if (next > interval) {
            // Spaced out for many subscribers: a poke does not shorten it.
            wake.wait_until(lock, began + next, [this] { return stopping; });
        } else if (wake.wait_until(lock, began + next, [this] { return stopping || poked; }) &&
                   !stopping) {
            const auto at = pacer.Serve(std::chrono::steady_clock::now());
            wake.wait_until(lock, at, [this] { return stopping; });
        }
        if (stopping) {
            return;
        }
    }
}

bool TaskStreamHub::poll(Feed& feed) {
    feed.sent = 0;
    std::vector<Subscriber> joining;
    {
        std::lock_guard lock(feed.mu);
        joining.swap(feed.incoming);
    }
    // The record is read again only when the table has changed since the
    // last read (its version is taken first, so the record is never older
    // than it): most looks only find new output.
    const std::optional<std::uint64_t> version = tableVersion ? tableVersion() : std::nullopt;
    if (!version || !feed.task || version != feed.version) {
        auto found = lookup(feed.taskID);
        if (!found) {
            // Deleted while streamed: the streams end without an `end` event.
            for (auto& s : feed.subs) {
                s.sink->Close();
            }
            for (auto& s : joining) {
                s.sink->Close();
            }
            feed.subs.clear();
            return false;
        }
        feed.current = models::ToJSON(*found);
        feed.task = std::move(*found);
        feed.version = version;
    }
    const models::Task* task = &*feed.task;
    const std::string& record = feed.current;
    if (!joining.empty()) {
        const auto event = std::make_shared<const std::string>(FormatEvent("status", "", record));
        if (!feed.started) {
            feed.pos = joining.front().pos;
            for (const auto& s : joining) {
                feed.pos = std::min(feed.pos, s.pos);
            }
            feed.started = true;
        }
        for (auto& s : joining) {
            ++feed.sent;
            if (s.sink->SendShared(event)) {
                feed.subs.push_back(std::move(s));
            }
        }
    }
    std::erase_if(feed.subs, [](const Subscriber& s) { return s.sink->Closed(); });
    if (feed.subs.empty()) {
        return false;
    }

    // The record is read before the files: whatever a finished step or task
    // wrote is in them by now.
    const bool terminal = models::IsTerminalStatus(task->Status);
    const auto& steps = task->PluginExecutions;
    auto stepDone = [&](std::size_t s) {
        return terminal || (s < steps.size() && stepFinished(steps[s].Status));
    };
    bool atEnd = false;
    for (std::size_t guard = 0; guard <= steps.size(); ++guard) {
        const std::size_t step = feed.pos.Step;
        feed.files.at(feed.layout, feed.taskID, step);
        const StreamPosition before = feed.pos;
        std::string fresh = readAt(feed.files.output.get(), before.Output, kTickBytes);
        auto lines = feed.files.eventLines(before.Events, kTickBytes, feed.taskID);
        StreamPosition after = before;
        after.Output += fresh.size();
        if (!lines.empty()) {
            after.Events = lines.back().end;
        }

        // The same events, formatted once, for every subscriber up to date:
        // they all queue the same piece.
        std::shared_ptr<const std::string> shared;
        {
            std::string text;
            StreamPosition p = before;
            appendOutputEvents(text, fresh, p);
            appendHostEvents(text, lines, 0, p);
            if (!text.empty()) {
                shared = std::make_shared<const std::string>(std::move(text));
            }
        }
        std::erase_if(feed.subs, [&](Subscriber& s) {
            if (s.pos == before) {
                s.pos = after;
                if (shared) {
                    ++feed.sent;
                    return !s.sink->SendShared(shared);
                }
            }
            return false;
        });
        for (auto it = feed.subs.begin(); it != feed.subs.end();) {
            Subscriber& s = *it;
            bool ok = true;
            std::size_t budget = kTickBytes;
            // Steps the feed has left behind are complete: read to their end.
            while (ok && s.pos.Step < step && budget > 0 && s.sink->Backlog() < kCatchUpBacklog) {
                s.files.at(feed.layout, feed.taskID, s.pos.Step);
                std::string own = readAt(s.files.output.get(), s.pos.Output, budget);
                auto ownLines = s.files.eventLines(s.pos.Events, budget, feed.taskID);
                if (own.empty() && ownLines.empty()) {
                    s.pos = StreamPosition{s.pos.Step + 1, 0, 0};
                    continue;
                }
                budget -= std::min(budget, own.size());
                std::string out;
                appendOutputEvents(out, own, s.pos);
                appendHostEvents(out, ownLines, 0, s.pos);
                ++feed.sent;
                ok = s.sink->Send(out);
            }
            if (ok && s.pos.Step == step && s.pos != after) {
                std::string out;
                // Output: its own read up to where this look began, then
                // what the feed read, from where the subscriber is.
                if (s.pos.Output < before.Output && s.sink->Backlog() < kCatchUpBacklog) {
                    s.files.at(feed.layout, feed.taskID, step);
                    const auto want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(budget, before.Output - s.pos.Output));
                    appendOutputEvents(
                        out, readAt(s.files.output.get(), s.pos.Output, want), s.pos);
                }
                if (s.pos.Output >= before.Output && s.pos.Output < after.Output) {
                    appendOutputEvents(out,
                                       std::string_view(fresh).substr(
                                           static_cast<std::size_t>(s.pos.Output - before.Output)),
                                       s.pos);
                }
                if (s.pos.Events < before.Events && s.sink->Backlog() < kCatchUpBacklog) {
                    s.files.at(feed.layout, feed.taskID, step);
                    auto ownLines = s.files.eventLines(s.pos.Events, kTickBytes, feed.taskID);
                    std::erase_if(ownLines,
                                  [&](const EventLine& l) { return l.end > before.Events; });
                    appendHostEvents(out, ownLines, 0, s.pos);
                }
                if (s.pos.Events >= before.Events) {
                    std::size_t from = 0;
                    while (from < lines.size() && lines[from].end <= s.pos.Events) {
                        ++from;
                    }
                    appendHostEvents(out, lines, from, s.pos);
                }
                if (!out.empty()) {
                    ++feed.sent;
                    ok = s.sink->Send(out);
                }
            }
            it = ok ? it + 1 : feed.subs.erase(it);
        }
        feed.pos = after;

        const bool drained = fresh.size() < kTickBytes && lines.empty();
        if (!drained || !stepDone(step)) {
            break;
        }
        if (step + 1 < steps.size() &&
            (terminal || steps[step + 1].Status != models::kExecPending)) {
            feed.pos = StreamPosition{step + 1, 0, 0};
            for (auto& s : feed.subs) {
                if (s.pos == after) {
                    s.pos = feed.pos;
                }
            }
            continue;
        }
        atEnd = terminal;
        break;
    }

    // Status changes go out after the output read in the same look, so that
    // a client sees a step's last lines before its new status.
    if (record != feed.record) {
        const auto event = std::make_shared<const std::string>(FormatEvent("status", "", record));
        std::erase_if(feed.subs, [&](Subscriber& s) {
            if (s.joining) {
                return false;
            }
            ++feed.sent;
            return !s.sink->SendShared(event);
        });
        feed.record = record;
    }
    for (auto& s : feed.subs) {
        s.joining = false;
    }
    if (atEnd) {
        const auto event = std::make_shared<const std::string>(FormatEvent("end", "", record));
        std::erase_if(feed.subs, [&](Subscriber& s) {
            if (s.pos.Step < feed.pos.Step || s.pos.Output < feed.pos.Output ||
                s.pos.Events < feed.pos.Events) {
                return false; // still catching up
            }
            std::ignore = s.sink->SendShared(event);
            s.sink->Close();
            return true;
        });
    }
    return !feed.subs.empty();
}

} // namespace dorvane::api
