/*
 * Turns what a running playbook appends to its events file into per-host counts. ReadNew cuts the
 * new bytes at newlines and passes complete lines through ParseEventLine to a callback, which can
 * feed them to HostTally::Apply. The reader carries its offset, an unfinished line and the
 * overlong flag from call to call, and the tally its counts. Neither class locks, so each object
 * is for one thread at a time.
 */
#include "plugin/ansible_events.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_limits.hpp"
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

namespace dorvane::plugin {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// A line of kMaxEventLine bytes holds at most this many values; the stats
// of kMaxEventHosts hosts take some 80 000.
constexpr base::json::ParseLimits kEventLimits{.MaxDepth = 16, .MaxValues = 200'000};

// Unusable values count as 0 instead of failing the event. The range test must stay before the
// cast, since converting a double too large for int64 is undefined; 3.7 becomes 3 and -1 becomes
// 0.
std::int64_t count(const base::Value& counts, const char* key) {
    const auto it = counts.find(key);
    if (it == counts.end() || !it->is_number()) {
        return 0;
    }
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < 0 || value > 1e15) {
        return 0;
    }
    return static_cast<std::int64_t>(value);
}

// The pointer refers into `event` and lasts no longer than it; null stands for a missing key and
// for a value that is not a string.
const std::string* text(const base::Value& event, const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

} // namespace

std::optional<base::Value> ParseEventLine(std::string_view line) {
    auto parsed = base::json::Parse(line, kEventLimits);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto it = parsed->find("event");
    if (it == parsed->end() || !it->is_string()) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

EventsReader::EventsReader(std::filesystem::path file) : path(std::move(file)) {}

void EventsReader::skipLine() {
    // `offset` already covers the whole chunk being cut, so the logged value is at or past the end
    // of the bad line, not its start.
    if (skipped++ == 0) {
        log::Warn("Skipping malformed lines of an events file",
                  {{"path", path.string()}, {"offset", offset}});
    }
}

void EventsReader::takeLine(std::string_view line,
                            const std::function<void(const base::Value&)>& onEvent) {
    if (line.empty()) {
        return;
    }
    // The event dies when this statement ends, so the callback must copy what it wants to keep.
    if (auto event = ParseEventLine(line)) {
        onEvent(*event);
    } else {
        skipLine();
    }
}

void EventsReader::ReadNew(const std::function<void(const base::Value&)>& onEvent) {
    // A failed open leaves the descriptor negative, so the next call tries again; once open, it is
    // kept.
    if (fd.get() < 0) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            return;
        }
    }
    std::array<char, kReadChunk> buf; // filled by pread: no need to clear it first
    for (;;) {
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the file for now; after an error the unchanged offset lets the next call
        // retry.
        if (n <= 0) {
            return;
        }
        offset += static_cast<std::uint64_t>(n);
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            if (newline == std::string_view::npos) {
                // The line goes on in the next chunk, or has not been
                // written to its end yet.
                if (!overlong && partial.size() + piece.size() > kMaxEventLine) {
                    // Caps the memory: with 1 000 000 bytes kept, a piece of 65 536 would pass 1
                    // 048 576, so the line is given up.
                    overlong = true;
                    partial.clear();
                    partial.shrink_to_fit();
                }
                if (!overlong) {
                    partial.append(piece);
                }
                break;
            }
            chunk.remove_prefix(newline + 1);
            // Tested first because `partial` is empty here too, and the tail of a dropped line
            // would otherwise be parsed as a line.
            if (overlong) {
                overlong = false;
                skipLine();
            } else if (partial.empty()) {
                takeLine(piece, onEvent);
            } else if (partial.size() + piece.size() > kMaxEventLine) {
                partial.clear();
                skipLine();
            } else {
                partial.append(piece);
                // takeLine sees a view of `partial`, so clearing has to wait until it returns.
                takeLine(partial, onEvent);
                partial.clear();
            }
        }
    }
}

// Null only for a new host once the map is full. Map nodes do not move, so the pointer stays valid
// while others are inserted.
models::HostCounts* HostTally::slot(const std::string& host) {
    if (auto it = hosts.find(host); it != hosts.end()) {
        return &it->second;
    }
    if (hosts.size() >= kMaxEventHosts) {
        if (!warnedHosts) {
            warnedHosts = true;
            log::Warn("Too many hosts in a run's events, counting only the first ones",
                      {{"limit", kMaxEventHosts}});
        }
        return nullptr;
    }
    return &hosts[host];
}

bool HostTally::Apply(const base::Value& event) {
    const std::string* kind = text(event, "event");
    if (kind == nullptr || final) {
        return false;
    }
    if (*kind == "stats") {
        const base::Value* all = base::json::Member(event, "hosts", base::json::Keys::Exact);
        if (all == nullptr || !all->is_object()) {
            return false;
        }
        // Cleared only once the stats are known to hold an object, so unusable stats leave the
        // running counts and `final` alone.
        hosts.clear();
        for (const auto& [host, counts] : all->items()) {
            if (!counts.is_object()) {
                continue;
            }
            auto* c = slot(host);
            if (c == nullptr) {
                break;
            }
            *c = models::HostCounts{.Ok = count(counts, "ok"),
                                    .Changed = count(counts, "changed"),
                                    .Failed = count(counts, "failed"),
                                    .Skipped = count(counts, "skipped"),
                                    .Unreachable = count(counts, "unreachable"),
                                    .Rescued = count(counts, "rescued"),
                                    .Ignored = count(counts, "ignored")};
        }
        final = true;
        return true;
    }
    if (*kind != "host_result") {
        return false;
    }
    const std::string* host = text(event, "host");
    const std::string* status = text(event, "status");
    if (host == nullptr || status == nullptr) {
        return false;
    }
    const auto ignoredIt = event.find("ignored");
    const bool ignored =
        ignoredIt != event.end() && ignoredIt->is_boolean() && ignoredIt->get<bool>();
    // As Ansible counts: a changed result is also ok, and an ignored failure
    // or unreachable host counts as ok and ignored.
    models::HostCounts delta;
    if (*status == "ok") {
        delta.Ok = 1;
    } else if (*status == "changed") {
        delta.Ok = 1;
        delta.Changed = 1;
    } else if (*status == "skipped") {
        delta.Skipped = 1;
    } else if (*status == "failed" || *status == "unreachable") {
        if (ignored) {
            delta.Ok = 1;
            delta.Ignored = 1;
        } else if (*status == "failed") {
            delta.Failed = 1;
        } else {
            delta.Unreachable = 1;
        }
    } else {
        // Returning before slot() keeps an unknown status from adding a host with no counts.
        return false;
    }
    auto* c = slot(*host);
    if (c == nullptr) {
        return false;
    }
    c->Ok += delta.Ok;
    c->Changed += delta.Changed;
    c->Failed += delta.Failed;
    c->Skipped += delta.Skipped;
    c->Unreachable += delta.Unreachable;
    c->Ignored += delta.Ignored;
    return true;
}

} // namespace dorvane::plugin
