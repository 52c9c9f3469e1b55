#pragma once

// Reading the events file a playbook run's callback plugin appends to (see
// events_callback.hpp), and counting per host from it.
//
// The file is JSON Lines: one object per line with a string "event". The
// reader keeps its offset and reads only what was appended since its last
// call, in bounded chunks; a line without its newline yet is kept for the
// next call (the plugin is still writing it). A line that is not a JSON
// object with a string "event", or is longer than kMaxEventLine, is skipped
// (one warning per file); nothing in the file can fail the run.

#include "base/unique_fd.hpp"
#include "base/value.hpp"
#include "models/task.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::plugin {

inline constexpr std::size_t kMaxEventLine = 1024 * 1024;
// Hosts counted per run; results of further hosts are dropped (a warning).
inline constexpr std::size_t kMaxEventHosts = 10000;

// The event of one line (without its newline), or nullopt when the line is
// not a JSON object with a string "event".
std::optional<base::Value> ParseEventLine(std::string_view line);

class EventsReader {
public:
    explicit EventsReader(std::filesystem::path file);

    // Hands every complete event line appended since the last call to
    // `onEvent`, in file order. A file that does not exist yet reads as
    // empty.
    void ReadNew(const std::function<void(const base::Value&)>& onEvent);

    // The bytes read so far, and the lines skipped as malformed.
    std::uint64_t Offset() const { return offset; }
    std::size_t Skipped() const { return skipped; }

private:
    void takeLine(std::string_view line, const std::function<void(const base::Value&)>& onEvent);
    void skipLine();

    std::filesystem::path path;
    base::UniqueFd fd;
    std::uint64_t offset = 0;
    std::string partial;     // the start of a line whose newline has not come
    bool overlong = false;   // the current line passed kMaxEventLine: dropped to its newline
    std::size_t skipped = 0; // malformed lines
};

// Per-host counts of one run, as Ansible's recap has them. Until the final
// "stats" event they are counted from the "host_result" events (a rescued
// failure shows as failed until then); the stats then replace them, and
// later results change nothing.
class HostTally {
public:
    // Applies one event; whether the counts changed.
    bool Apply(const base::Value& event);
    const std::map<std::string, models::HostCounts>& Hosts() const { return hosts; }
    // Whether the run's stats were seen.
    bool Final() const { return final; }

private:
    models::HostCounts* slot(const std::string& host);

    std::map<std::string, models::HostCounts> hosts;
    bool final = false;
    bool warnedHosts = false;
};

} // namespace dorvane::plugin
