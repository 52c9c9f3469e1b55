/*
 * Probes the storage directory, the playbook program and the free space, prunes old tasks, and
 * renders the results as failed checks or metrics text. Start runs the three checks in the
 * caller's thread, then loop repeats them at their own intervals. Their results pass through
 * storageErrno, programState and freeMiB, which FailedChecks turns into messages without touching
 * the disk, while CheckDiskSpace measures afresh before it decides. Request counts travel
 * separately, in a map that CountRequest fills and ServeMetrics prints under requestsMu.
 */
#include "api/ops.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "log/logger.hpp"
#include "plugin/ansible_executor.hpp"
#include "plugin/interfaces.hpp"
#include "storage/storage.hpp"
#include "task/manager.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace dorvane::api {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// What the program check found.
enum ProgramState : int {
    // Zero is also the initial value of programState, so a program not yet checked is not reported
    // as failing.
    kProgramOK = 0,
    kProgramMissing,
    kProgramNotExecutable,
    kProgramInterpreterMissing,
};

// The file the storage check writes and removes again.
constexpr std::string_view kProbeFile = ".ready-check";

// Methods counted under their own name; any other is "other", so that a
// client inventing methods cannot grow the table.
constexpr std::array<std::string_view, 7> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

// The match is case-sensitive, so "get" counts as "other". The returned view points to static text
// and outlives the request.
std::string_view countedMethod(std::string_view method) {
    for (const auto m : kMethods) {
        if (m == method) {
            return m;
        }
    }
    return "other";
}

// Whether the script at `path` names an interpreter on its "#!" line that
// cannot be run. A binary, or a script whose interpreter runs, is fine.
bool interpreterMissing(const std::string& path) {
    // A script whose interpreter is absent fails at exec even though the script itself exists and
    // is executable, so the two earlier tests in CheckProgram cannot notice it.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false; // exec decides; the executable bit was checked
    }
    std::array<char, 256> head{};
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    // A file too short for the two marker bytes counts as having no interpreter line.
    if (n < 2 || head[0] != '#' || head[1] != '!') {
        return false;
    }
    std::string_view line(head.data() + 2, static_cast<std::size_t>(n) - 2);
    line = line.substr(0, line.find('\n'));
    // Takes the next blank-separated word off the front of `line`, or returns an empty view when
    // none is left. For "/usr/bin/env python3" the first call gives "/usr/bin/env" and the second
    // "python3".
    const auto word = [&line]() {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            line = {};
            return std::string_view();
        }
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r");
        const auto w = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        return w;
    };
    const std::string interpreter(word());
    if (interpreter.empty()) {
        return true;
    }
    if (::access(interpreter.c_str(), X_OK) != 0) {
        return true;
    }
    // "#!/usr/bin/env python3": the program env starts must be found too.
    if (std::filesystem::path(interpreter).filename() == "env") {
        // A word starting with a dash is an option of env, not a program to look up, so it is
        // accepted unchecked.
        const auto program = word();
        if (!program.empty() && !program.starts_with('-') && !base::LookPath(program)) {
            return true;
        }
    }
    return false;
}

// to_chars ignores the locale, so the decimal separator is a point everywhere, and it writes the
// shortest text that reads back to the same value: 0.5 becomes "0.5". Such a text fits in 32
// characters for any double.
void appendDouble(std::string& out, double value) {
    std::array<char, 32> text{};
    const auto done = std::to_chars(text.begin(), text.end(), value);
    out.append(text.data(), done.ptr);
}

// A label value as the text format wants it: backslash, quote and line feed
// escaped.
void appendLabel(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
}

// Must come before the samples of the same `name`. `help` is written unescaped, so it has to be
// free of backslashes and line feeds.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, std::int64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

void histogram(std::string& out,
               std::string_view name,
               std::string_view help,
               const task::Histogram& h) {
    header(out, name, "histogram", help);
    // All lines below come from this one reading, so the +Inf bucket and _count print the same
    // number even while runs are finishing.
    const auto read = h.Read();
    for (std::size_t i = 0; i < task::Histogram::kBounds.size(); ++i) {
        out += name;
        out += "_bucket{le=\"";
        appendDouble(out, task::Histogram::kBounds[i]);
        out += "\"} ";
        out += std::to_string(read.Buckets[i]);
        out += '\n';
    }
    out += name;
    out += "_bucket{le=\"+Inf\"} ";
    out += std::to_string(read.Count);
    out += '\n';
    out += name;
    out += "_sum ";
    appendDouble(out, read.Sum);
    out += '\n';
    out += name;
    out += "_count ";
    out += std::to_string(read.Count);
    out += '\n';
}

} // namespace

// `tasks`, `plugins` and `store` may each be null: loop then skips pruning, and ServeMetrics
// leaves out the task and plugin series and reports zero log bytes.
Operations::Operations(OpsOptions opts,
                       std::shared_ptr<task::TaskManagerImpl> taskManager,
                       std::shared_ptr<plugin::PluginManager> pluginManager,
                       std::shared_ptr<storage::Storage> storage)
    : options(std::move(opts)), tasks(std::move(taskManager)), plugins(std::move(pluginManager)),
      store(std::move(storage)) {}

// Destroying a std::thread that is still joinable would terminate the process, and the thread uses
// the members of this object.
Operations::~Operations() {
    Stop();
}

// The checks run before the thread exists, so readiness has real results as soon as this returns.
void Operations::Start() {
    CheckStorage();
    CheckProgram();
    CheckFreeSpace();
    // Both halves must be set before the thread starts: loop reads `pruning`, and Stop calls
    // cancelPruning.
    std::tie(pruning, cancelPruning) = base::WithCancel(base::Context::Background());
    // Start is for one call only: assigning over a thread that is still joinable terminates the
    // process.
    thread = std::thread([this] { loop(); });
}

// May be called again, or without Start: the cancel function is tested before use and a thread is
// joined only while joinable.
void Operations::Stop() {
    {
        // The lock is released before the join, because loop takes threadMu again after its work
        // and would otherwise never finish.
        std::unique_lock lock(threadMu);
        stopping = true;
        if (cancelPruning) {
            cancelPruning();
        }
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void Operations::loop() {
    using Clock = std::chrono::steady_clock;
    // Pruning is due at once, whereas the checks wait a full interval because Start has just run
    // them.
    auto nextPrune = Clock::now();
    auto nextCheck = Clock::now() + options.CheckInterval;
    auto nextProgram = Clock::now() + options.ProgramInterval;
    std::unique_lock lock(threadMu);
    while (!stopping) {
        const auto now = Clock::now();
        // The work runs unlocked so that Stop can take threadMu and cancel a pruning under way.
        lock.unlock();
        if (now >= nextPrune) {
            if (tasks && options.Retention.Enabled()) {
                tasks->PruneTasks(options.Retention, base::Time::Now(), pruning);
            }
            // Deadlines count from the start of the round, and missed rounds are not made up. If
            // pruning takes 25 seconds with a 10-second check interval, the checks run once in the
            // following round and are next due 10 seconds after that round began.
            nextPrune = now + options.PruneInterval;
        }
        if (now >= nextCheck) {
            CheckStorage();
            CheckFreeSpace();
            nextCheck = now + options.CheckInterval;
        }
        if (now >= nextProgram) {
            CheckProgram();
            nextProgram = now + options.ProgramInterval;
        }
        lock.lock();
        wake.wait_until(lock, std::min({nextPrune, nextCheck, nextProgram}));
    }
}

// Opens and writes a real file instead of reading permission bits, so a full or read-only
// filesystem shows up as well.
void Operations::CheckStorage() {
    const std::string path = (std::filesystem::path(options.StorageDir) / kProbeFile).string();
    int err = 0;
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const bool created = fd.get() >= 0;
    if (!created) {
        err = errno;
    } else if (::write(fd.get(), "ok\n", 3) != 3) {
        err = errno != 0 ? errno : ENOSPC;
    }
    fd.reset();
    if (created) {
        ::unlink(path.c_str());
    }
    // The swap yields the previous result, so a lasting failure is logged once, not at each check.
    // A change from one errno to another is logged again, and a first success stays silent because
    // the initial value is 0.
    const int before = storageErrno.exchange(err);
    if (err != before) {
        if (err != 0) {
            log::Warn("Storage directory is not writable",
                      {{"path", options.StorageDir}, {"error", base::ErrnoText(err)}});
        } else {
            log::Info("Storage directory is writable again", {{"path", options.StorageDir}});
        }
    }
}

// The tests go from general to specific, and the first that fails names the state: not found, not
// executable, then interpreter not runnable.
void Operations::CheckProgram() {
    int state = kProgramOK;
    auto found = base::LookPath(options.Program);
    if (!found) {
        state = kProgramMissing;
    } else if (::access(found->c_str(), X_OK) != 0) {
        state = kProgramNotExecutable;
    } else if (interpreterMissing(*found)) {
        state = kProgramInterpreterMissing;
    }
    // A recovery changes the state without a log line; only a new kind of failure is logged.
    const int before = programState.exchange(state);
    if (state != before && state != kProgramOK) {
        log::Warn("Playbook program cannot run", {{"program", options.Program}});
    }
}

void Operations::CheckFreeSpace() {
    struct statvfs fs {};
    if (::statvfs(options.StorageDir.c_str(), &fs) != 0) {
        // -1 marks the amount as unknown; neither CheckDiskSpace nor FailedChecks treats that as
        // too little space.
        freeMiB.store(-1);
        return;
    }
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. Widening
    // before the multiplication keeps large filesystems from overflowing where the fields are 32
    // bits wide. For example, 262144 blocks of 4096 bytes give 1024 MiB; a partial MiB is rounded
    // down.
    const auto bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    freeMiB.store(static_cast<std::int64_t>(bytes / kMiB));
}

base::Status Operations::CheckDiskSpace() {
    if (options.MinFreeMB <= 0) {
        return {};
    }
    // The fresh figure is stored too, so the readiness answer follows it without waiting for the
    // next background check.
    CheckFreeSpace();
    const std::int64_t free = freeMiB.load();
    // Exactly the required amount is enough: with 500 required, 500 passes and 499 is refused.
    if (free >= 0 && free < options.MinFreeMB) {
        return base::Errorf(
            "insufficient disk space: %d MiB free, %d MiB required", free, options.MinFreeMB);
    }
    return {};
}

// Each value is loaded once and used for both the test and the message, so the two agree even if a
// check runs meanwhile. An empty result means that no check is known to fail.
std::vector<http::FailedCheck> Operations::FailedChecks() const {
    std::vector<http::FailedCheck> failed;
    if (const int err = storageErrno.load(); err != 0) {
        failed.push_back({"storage",
                          base::Sprintf("storage directory %s is not writable: %s",
                                        options.StorageDir,
                                        base::ErrnoText(err))});
    }
    switch (programState.load()) {
    case kProgramMissing:
        // The check keeps this fixed name whatever options.Program holds; the message carries the
        // configured program.
        failed.push_back(
            {"ansible-playbook", base::Sprintf("%s not found in $PATH", options.Program)});
        break;
    case kProgramNotExecutable:
        failed.push_back(
            {"ansible-playbook", base::Sprintf("%s is not executable", options.Program)});
        break;
    case kProgramInterpreterMissing:
        failed.push_back({"ansible-playbook",
                          base::Sprintf("the interpreter of %s cannot be run", options.Program)});
        break;
    default:
        break;
    }
    // Applies the same rule as CheckDiskSpace, but to the stored figure, which may be up to a
    // check interval old or older if pruning holds up the thread.
    if (const std::int64_t free = freeMiB.load();
        options.MinFreeMB > 0 && free >= 0 && free < options.MinFreeMB) {
        failed.push_back({"disk_space",
                          base::Sprintf("insufficient disk space: %d MiB free, %d MiB required",
                                        free,
                                        options.MinFreeMB)});
    }
    return failed;
}

void Operations::CountRequest(std::string_view pattern,
                              const http::Request& request,
                              const http::Response& response) {
    // The route pattern is counted instead of the requested path, so distinct IDs in paths do not
    // each add a row. Requests without a pattern share "unmatched".
    const std::tuple<std::string_view, std::string_view, int> key{
        countedMethod(request.Method), pattern.empty() ? "unmatched" : pattern, response.Status};
    std::lock_guard lock(requestsMu);
    // std::less<> lets the map compare its string keys with these views, so strings are built only
    // for a combination seen for the first time.
    auto it = requests.find(key);
    if (it == requests.end()) {
        it = requests
                 .emplace(std::tuple<std::string, std::string, int>{std::get<0>(key),
                                                                    std::get<1>(key),
                                                                    std::get<2>(key)},
                          0)
                 .first;
    }
    ++it->second;
}

http::Response Operations::ServeMetrics(http::Request&) {
    std::string out;
    out.reserve(8192);
    if (tasks) {
        const auto& stats = tasks->Stats();
        header(out, "dorvane_tasks", "gauge", "Stored tasks by status.");
        for (const auto status : task::TaskStats::kStatuses) {
            out += "dorvane_tasks{status=\"";
            out += status;
            out += "\"} ";
            out += std::to_string(stats.Count(status));
            out += '\n';
        }
        header(out, "dorvane_tasks_queued", "gauge", "Tasks waiting for a run slot.");
        sample(out, "dorvane_tasks_queued", stats.Count("queued"));
        header(out, "dorvane_tasks_running", "gauge", "Tasks running now.");
        sample(out, "dorvane_tasks_running", stats.Count("running"));
        histogram(out,
                  "dorvane_task_duration_seconds",
                  "Duration of finished task runs, first step start to last step end.",
                  stats.TaskDurations());
        histogram(out,
                  "dorvane_step_duration_seconds",
                  "Duration of finished task steps.",
                  stats.StepDurations());
    }
    header(out,
           "dorvane_playbook_spawn_failures_total",
           "counter",
           "Playbook runs that could not be started.");
    sample(out,
           "dorvane_playbook_spawn_failures_total",
           static_cast<std::int64_t>(plugin::PlaybookSpawnFailures()));
    header(out,
           "dorvane_task_log_bytes_written_total",
           "counter",
           "Bytes of task log entries written.");
    // The series is printed even without a store, as zero.
    sample(out,
           "dorvane_task_log_bytes_written_total",
           store ? static_cast<std::int64_t>(store->LogBytesWritten()) : 0);
    if (plugins) {
        header(out, "dorvane_plugins", "gauge", "Plugins in the catalogue.");
        sample(out, "dorvane_plugins", static_cast<std::int64_t>(plugins->ListPlugins().size()));
    }
    header(out,
           "dorvane_http_requests_total",
           "counter",
           "HTTP requests answered, by method, route pattern and status.");
    {
        // Held while the rows are written, so CountRequest waits for that long. The map's order
        // keeps rows sorted by method, route and status.
        std::lock_guard lock(requestsMu);
        for (const auto& [key, count] : requests) {
            out += "dorvane_http_requests_total{method=\"";
            appendLabel(out, std::get<0>(key));
            out += "\",route=\"";
            appendLabel(out, std::get<1>(key));
            out += "\",status=\"";
            out += std::to_string(std::get<2>(key));
            out += "\"} ";
            out += std::to_string(count);
            out += '\n';
        }
    }
    http::Response response;
    response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    response.Body = std::move(out);
    return response;
}

} // namespace dorvane::api
