#include "api/task_handlers.hpp"

#include "api/answers.hpp"
#include "api/listing_cache.hpp"
#include "api/request_bodies.hpp"
#include "api/task_stream.hpp"
#include "api/validators.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "http/response.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "models/no_such_template_error.hpp"
#include "plugin/definition.hpp"
#include "storage/layout.hpp"
#include "task/manager.hpp"
#include "template/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace dorvane::api {

namespace {

// A decimal integer after optional blanks and sign, trailing text ignored;
// `fallback` when the value does not start with a number.
std::int64_t queryInt(const Request& r, std::string_view name, std::int64_t fallback) {
    auto value = r.GetQuery(name);
    if (!value) {
        return fallback;
    }
    const char* begin = value->c_str();
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, 10);
    return end == begin ? fallback : static_cast<std::int64_t>(parsed);
}

// Answers up to this size are sent from memory.
constexpr off_t kInlineAnswer = 1024 * 1024;

// The directories an answer file may go to, in order: the storage's cache
// directory (on disk, unlike a tmpfs /tmp), then the system's temporary one.
std::vector<std::filesystem::path> answerDirs(const std::string& storageDir) {
    std::vector<std::filesystem::path> dirs;
    if (!storageDir.empty()) {
        dirs.push_back(storage::Layout(storageDir).CacheDir());
    }
    std::error_code ec;
    if (auto tmp = std::filesystem::temp_directory_path(ec); !ec) {
        dirs.push_back(tmp);
    }
    return dirs;
}

// The envelope of a listing `{"<key>": [...], "total": n}` as the text before
// and after the array.
std::pair<std::string, std::string> listEnvelopeAround(const std::string& key, std::int64_t total) {
    constexpr std::string_view kMark = "\001list\001";
    base::json::SortedObject data;
    data.Set(key, kMark);
    data.Set("total", total);
    std::string text = apiSuccess(data).Body;
    std::string quoted;
    base::json::AppendQuoted(quoted, kMark);
    const std::size_t at = text.find(quoted);
    return {text.substr(0, at), text.substr(at + quoted.size())};
}

// The listing keeps this many encoded answers, at most this many bytes in all.
constexpr std::size_t kListingCacheEntries = 8;
constexpr std::size_t kListingCacheBytes = 32 * 1024 * 1024;

// A diagnostic switch: "off" builds every listing afresh, with today's
// encoder for the queries that page nothing and include nothing, so the
// cached answers can be compared with freshly built ones.
bool listingCacheEnabled() {
    const char* value = std::getenv("DORVANE_LISTING_CACHE");
    return value == nullptr || std::string_view(value) != "off";
}

// Names this server run in its entity tags.
std::string newEpoch() {
    if (auto bytes = base::RandomBytes(8)) {
        return base::HexEncode(*bytes);
    }
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

ListingShape readShape(const Request& r) {
    ListingShape shape;
    if (r.GetQuery("limit")) {
        shape.limit = std::max<std::int64_t>(queryInt(r, "limit", 0), 0);
    }
    if (r.GetQuery("offset")) {
        shape.offset = std::max<std::int64_t>(queryInt(r, "offset", 0), 0);
    }
    for (const auto& value : r.QueryArray("include")) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (rest.substr(0, comma) == "display") {
                shape.display = true;
            }
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return shape;
}

// The cache key of a listing: every input its answer depends on.
std::string listingKey(const models::TaskFilter& filter, const ListingShape& shape) {
    std::string key;
    auto add = [&key](std::string_view part) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    };
    key += std::to_string(filter.Statuses.size());
    key += '|';
    for (const auto& status : filter.Statuses) {
        add(status);
    }
    add(filter.ScenarioID);
    add(filter.TaskID);
    key += filter.OrderBy.empty() ? 'e' : 'o';
    key += filter.OrderDesc ? 'd' : 'a';
    key += shape.display ? 'D' : '-';
    key += std::to_string(shape.limit);
    key += '/';
    key += std::to_string(shape.offset);
    return key;
}

Response notModified(const std::string& etag) {
    Response response;
    response.Status = 304;
    response.Headers.emplace_back("ETag", etag);
    return response;
}

// A query parameter that must be a non-negative decimal number when given.
std::optional<std::uint64_t> queryOffset(const Request& r, std::string_view name, bool& bad) {
    auto value = r.GetQuery(name);
    if (!value) {
        return std::nullopt;
    }
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
    if (value->empty() || ec != std::errc{} || end != value->data() + value->size()) {
        bad = true;
        return std::nullopt;
    }
    return out;
}

std::uint64_t fileSize(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The step an output request without `step` means: the running one, else
// the last one that started, else the first.
std::size_t currentStep(const models::Task& task) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < task.PluginExecutions.size(); ++i) {
        const auto& status = task.PluginExecutions[i].Status;
        if (status == models::kExecRunning) {
            return i;
        }
        if (!status.empty() && status != models::kExecPending) {
            last = i;
        }
    }
    return last;
}

// The answer to a step number the task does not have.
Response stepOutOfRange(std::uint64_t step, const models::Task& task) {
    return apiError(base::Sprintf("invalid step %d: the task has %d steps",
                                  step,
                                  static_cast<std::int64_t>(task.PluginExecutions.size())));
}

} // namespace

TaskHandlers::TaskHandlers(std::shared_ptr<task::TaskManager> tasks,
                           std::shared_ptr<templates::TemplateUpdater> updater,
                           std::string storageDir)
    : taskManager(std::move(tasks)), templateUpdater(std::move(updater)),
      baseDir(std::move(storageDir)), epoch(newEpoch()),
      listingCache(listingCacheEnabled()
                       ? std::make_unique<ListingCache>(kListingCacheEntries, kListingCacheBytes)
                       : nullptr),
      streamHub(std::make_shared<TaskStreamHub>(
          [manager = taskManager](const std::string& id) { return manager->GetTask(id); },
          baseDir,
          std::chrono::milliseconds{20},
          [manager = taskManager] { return manager->Version(); })) {
    if (taskManager) {
        taskManager->OnChange([hub = std::weak_ptr<TaskStreamHub>(streamHub)] {
            if (auto live = hub.lock()) {
                live->Poke();
            }
        });
    }
}

TaskHandlers::~TaskHandlers() {
    // No call may be left holding the hub once it goes: its last owner would
    // stop its poller under the manager's lock.
    if (taskManager) {
        taskManager->OnChange(nullptr);
    }
}

Response TaskHandlers::handleListTasks(Request& r) {
    models::TaskFilter filter;
    filter.Statuses = r.QueryArray("status");
    filter.ScenarioID = r.Query("scenario_id");
    filter.TaskID = r.Query("id");
    filter.Limit = queryInt(r, "limit", 100);
    filter.Offset = queryInt(r, "offset", 0);
    filter.OrderBy = r.GetQuery("order_by").value_or("created_at");
    filter.OrderDesc = r.GetQuery("order_desc") ? queryBool(r, "order_desc") : true;
    const ListingShape shape = readShape(r);

    // The version is read before the table, so an answer is never older
    // than the version it is tagged and kept with.
    const std::optional<std::uint64_t> version = taskManager->Version();
    std::string etag;
    std::string key;
    if (version) {
        etag = VersionETag(epoch, *version);
        if (ETagMatches(r.Header.Get("If-None-Match"), etag)) {
            return notModified(etag);
        }
        if (listingCache) {
            key = listingKey(filter, shape);
            if (auto body = listingCache->Find(key, *version)) {
                Response response;
                response.ContentType = http::kJSONContentType;
                response.SharedBody = std::move(body);
                response.Headers.emplace_back("ETag", etag);
                return response;
            }
        }
    }

    Response response;
    if (!listingCache && shape.limit == 0 && shape.offset == 0 && !shape.display) {
        // The diagnostic path: the listing as it was always built, for
        // comparison with the answers below.
        auto tasks = taskManager->ListTasks(filter);
        if (!tasks) {
            return apiError("failed to list tasks: " + tasks.error().message());
        }
        response = listAnswer("tasks", *tasks);
    } else {
        auto body = encodeListing(filter, shape);
        if (!body) {
            return apiError("failed to list tasks: " + body.error().message());
        }
        response.ContentType = http::kJSONContentType;
        response.Body = std::move(*body);
    }
    if (version && !response.Body.empty()) {
        response.Headers.emplace_back("ETag", etag);
        if (listingCache) {
            // Sent from the kept text, not a copy of it.
            response.SharedBody = std::make_shared<const std::string>(std::move(response.Body));
            response.Body.clear();
            listingCache->Store(key, *version, response.SharedBody);
        }
    }
    return response;
}

base::Result<std::string> TaskHandlers::encodeListing(const models::TaskFilter& filter,
                                                      const ListingShape& shape) {
    std::string array = "[";
    // With display records: the task ID of each entry and where its closing
    // brace is in `array`.
    std::vector<std::pair<std::string, std::size_t>> ends;
    bool encoded = true;
    bool first = true;
    auto total =
        taskManager->VisitTasks(filter, shape.offset, shape.limit, [&](const models::Task& task) {
            if (!first) {
                array += ',';
            }
            first = false;
            base::json::Writer w;
            WriteJSON(w, task);
            encoded = encoded && w.ok();
            array += w.str();
            if (shape.display) {
                ends.emplace_back(task.ID, array.size() - 1);
            }
        });
    if (!total) {
        return total.error();
    }
    if (!encoded) {
        // As every answer that cannot be encoded: an empty body.
        return std::string();
    }
    array += ']';
    // `total` counts every matching task, the entries only those of the page.
    auto [head, tail] = listEnvelopeAround("tasks", *total);
    std::string body = std::move(head);
    body.reserve(body.size() + array.size() + tail.size() + ends.size() * 160);
    std::size_t from = 0;
    for (const auto& [id, brace] : ends) {
        // One more key in the entry: the record the display route answers
        // with, null when the task has none or it cannot be read.
        body.append(array, from, brace - from);
        body += ",\"display\":";
        auto info = taskManager->GetTaskDisplayInfo(id);
        if (info && *info) {
            base::json::Writer w;
            WriteJSON(w, **info);
            body += w.str();
        } else {
            body += "null";
        }
        from = brace;
    }
    body.append(array, from);
    body += tail;
    return body;
}

Response TaskHandlers::handleCreateTask(Request& r) {
    try {
        CreateTaskRequest body;
        if (auto bound = decodeRequest(r, body); !bound) {
            return apiError(bound.error().message());
        }
        std::string name = body.ScenarioID;
        std::string version;
        if (auto split = plugin::ParsePluginNameVersion(body.ScenarioID)) {
            name = split->name;
            version = split->version;
        }
        if (templateUpdater) {
            if (auto ensured = templateUpdater->EnsureItemExists(
                    name, version, "scenario", baseDir, body.ForceUpdate);
                !ensured) {
                log::Warn(
                    "Failed to ensure scenario exists, will try to proceed anyway",
                    {{"scenario", name}, {"plugin_version", version}, {"error", ensured.error()}});
            }
        }
        auto task = taskManager->CreateTask(body.ScenarioID, body.Parameters);
        if (!task) {
            if (task.error().Is<models::NoSuchTemplateError>()) {
                return apiError(task.error().message());
            }
            return apiError("failed to create task: " + task.error().message());
        }
        return apiSuccess(recordWriter(*task));
    } catch (const std::exception& e) {
        log::Error("Recovered from panic in handleCreateTask", {{"panic", e.what()}});
        return apiError(base::Sprintf("internal server error: %v", e.what()));
    }
}

Response TaskHandlers::handleGetTask(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    const std::optional<std::uint64_t> version = taskManager->Version();
    auto task = taskManager->GetTask(id);
    if (!task) {
        return apiError("task not found: " + task.error().message());
    }
    if (!version) {
        return apiSuccess(recordWriter(*task));
    }
    const std::string etag = VersionETag(epoch, *version);
    if (ETagMatches(r.Header.Get("If-None-Match"), etag)) {
        return notModified(etag);
    }
    Response response = apiSuccess(recordWriter(*task));
    if (!response.Body.empty()) {
        response.Headers.emplace_back("ETag", etag);
    }
    return response;
}

Response TaskHandlers::handleDeleteTask(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    auto deleted =
        queryBool(r, "force") ? taskManager->ForceDeleteTask(id) : taskManager->DeleteTask(id);
    if (!deleted) {
        return apiError("failed to delete task: " + deleted.error().message());
    }
    return apiSuccess();
}

Response TaskHandlers::handleDeleteAllTasks(Request& r) {
    auto deleted = taskManager->DeleteAllTasks(models::TaskFilter{}, queryBool(r, "force"));
    if (!deleted) {
        return apiError("failed to delete tasks: " + deleted.error().message());
    }
    base::json::SortedObject data;
    data.Set("deleted_count", *deleted);
    return apiSuccess(data);
}

Response TaskHandlers::handleExecuteTask(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    task::RunOptions options;
    // The body is optional: an execute request without one runs as before.
    if (r.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        ExecuteTaskRequest body;
        if (auto bound = decodeRequest(r, body); !bound) {
            return apiError(bound.error().message());
        }
        options.timeout = body.Limit;
    }
    auto started = taskManager->ExecuteTaskAsync(id, options);
    if (!started) {
        if (started.error().Is<base::NotFound>()) {
            return apiError("task not found: " + started.error().message());
        }
        return apiError("failed to execute task: " + started.error().message());
    }
    // The task runs on its own worker; its final status is not needed here,
    // and dropping the future never waits for it.
    base::json::SortedObject data;
    data.Set("channel", "async");
    data.Set("status", "execution_started");
    data.Set("task_id", id);
    return apiSuccess(data);
}

Response TaskHandlers::handleCancelTask(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    if (r.Body.find_first_not_of(" \t\r\n") != std::string::npos) {
        CancelTaskRequest body;
        if (auto bound = decodeRequest(r, body); !bound) {
            return apiError(bound.error().message());
        }
    }
    auto cancelled = taskManager->CancelTask(id);
    if (!cancelled) {
        if (const auto* state = cancelled.error().As<task::TaskNotRunning>()) {
            // The error answer names the status, so a client can tell a
            // task cancelled before from one that ended otherwise.
            return apiError(
                base::Sprintf("%s (status: %s)", cancelled.error().message(), state->Status));
        }
        if (cancelled.error().Is<base::NotFound>()) {
            return apiError("task not found: " + cancelled.error().message());
        }
        return lookupError(cancelled.error(), "failed to cancel task: ");
    }
    base::json::SortedObject data;
    data.Set("status", cancelled->Status);
    data.Set("task_id", cancelled->ID);
    return apiSuccess(data);
}

Response TaskHandlers::handleGetTaskLogs(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    // The answer can be as large as the stored entries (each playbook run up
    // to server.limits.max_log_size): it is written to an unnamed file and
    // sent from there, never held whole. Its bytes are those of
    // listAnswer("logs", entries), which is also the answer built in memory
    // when no answer file can be written (a full disk) or the lookup fails.
    for (const auto& dir : answerDirs(baseDir)) {
        if (auto answer = logsFromFile(id, dir)) {
            return std::move(*answer);
        }
    }
    auto logs = taskManager->GetTaskLogs(id, models::LogFilter{});
    if (!logs) {
        return apiError("failed to get task logs: " + logs.error().message());
    }
    return listAnswer("logs", *logs);
}

std::optional<Response> TaskHandlers::logsFromFile(const std::string& id,
                                                   const std::filesystem::path& dir) {
    auto file =
        std::make_shared<base::UniqueFd>(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const int fd = file->get();
    if (fd < 0) {
        return std::nullopt;
    }
    if (!base::WriteAll(fd, listEnvelopeAround("logs", 0).first)) {
        return std::nullopt;
    }
    auto count = taskManager->WriteTaskLogsJSON(id, models::LogFilter{}, fd);
    if (!count || !base::WriteAll(fd, listEnvelopeAround("logs", *count).second)) {
        return std::nullopt;
    }
    Response response;
    response.ContentType = http::kJSONContentType;
    // A small answer goes out as a string like any other.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    if (st.st_size <= kInlineAnswer) {
        std::string body(static_cast<std::size_t>(st.st_size), '\0');
        if (::pread(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) {
            return std::nullopt;
        }
        response.Body = std::move(body);
        return response;
    }
    response.BodyFile = std::move(file);
    return response;
}

Response TaskHandlers::handleGetTaskDisplayInfo(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    auto info = taskManager->GetTaskDisplayInfo(id);
    if (!info) {
        return apiError("display info not found: " + info.error().message());
    }
    if (!*info) {
        return apiSuccess([](base::json::Writer& w) { w.Null(); });
    }
    return apiSuccess(recordWriter(**info));
}

} // namespace dorvane::api

namespace dorvane::api {

Response TaskHandlers::handleTaskStream(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    auto task = taskManager->GetTask(id);
    if (!task) {
        return apiError("task not found: " + task.error().message());
    }
    StreamPosition from;
    if (auto last = r.Header.Get("Last-Event-ID"); !last.empty()) {
        auto parsed = ParseEventID(last);
        if (!parsed) {
            return apiError("invalid Last-Event-ID: expected <step>:<offset>[:<events offset>]");
        }
        from = *parsed;
    } else {
        bool bad = false;
        auto step = queryOffset(r, "step", bad);
        if (bad) {
            return apiError("invalid step: expected a non-negative number");
        }
        auto offset = queryOffset(r, "offset", bad);
        if (bad) {
            return apiError("invalid offset: expected a non-negative number");
        }
        from.Step = static_cast<std::size_t>(step.value_or(0));
        from.Output = offset.value_or(0);
    }
    // A task that has not started may have no steps yet: step 0 is fine.
    if (from.Step > 0 && from.Step >= task->PluginExecutions.size()) {
        return stepOutOfRange(from.Step, *task);
    }
    // Offsets must point into what was written already: a position past the
    // end cannot have been handed out by this server.
    const storage::Layout layout(baseDir);
    const std::uint64_t outputSize = fileSize(layout.TaskStepOutput(id, from.Step));
    if (from.Output > outputSize) {
        return apiError(base::Sprintf("invalid offset %d: step %d has %d bytes of output",
                                      from.Output,
                                      static_cast<std::uint64_t>(from.Step),
                                      outputSize));
    }
    const std::uint64_t eventsSize = fileSize(layout.TaskStepEvents(id, from.Step));
    if (from.Events > eventsSize) {
        return apiError(base::Sprintf("invalid events offset %d: step %d has %d bytes of events",
                                      from.Events,
                                      static_cast<std::uint64_t>(from.Step),
                                      eventsSize));
    }
    Response response;
    response.ContentType = "text/event-stream";
    response.Headers = {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
    response.StreamKeepAlive = ": keep-alive\n\n";
    response.Stream = [hub = streamHub, id, from](std::shared_ptr<http::StreamSink> sink) {
        hub->Subscribe(id, from, std::move(sink));
    };
    return response;
}

Response TaskHandlers::handleGetTaskOutput(Request& r) {
    const std::string id = r.Param("id");
    if (!isSafeID(id)) {
        return apiError("invalid task ID");
    }
    auto task = taskManager->GetTask(id);
    if (!task) {
        return apiError("task not found: " + task.error().message());
    }
    bool bad = false;
    auto stepParam = queryOffset(r, "step", bad);
    if (bad) {
        return apiError("invalid step: expected a non-negative number");
    }
    auto offsetParam = queryOffset(r, "offset", bad);
    if (bad) {
        return apiError("invalid offset: expected a non-negative number");
    }
    const std::size_t step = stepParam ? static_cast<std::size_t>(*stepParam) : currentStep(*task);
    if (step > 0 && step >= task->PluginExecutions.size()) {
        return stepOutOfRange(step, *task);
    }
    const bool running = step < task->PluginExecutions.size() &&
                         task->PluginExecutions[step].Status == models::kExecRunning;
    const std::uint64_t offset = offsetParam.value_or(0);
    auto file = std::make_shared<base::UniqueFd>(
        ::open(storage::Layout(baseDir).TaskStepOutput(id, step).c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t size = 0;
    if (file->get() >= 0) {
        struct stat st {};
        if (::fstat(file->get(), &st) == 0) {
            size = static_cast<std::uint64_t>(st.st_size);
        }
    }
    if (offset > size) {
        return apiError(base::Sprintf("invalid offset %d: step %d has %d bytes of output",
                                      offset,
                                      static_cast<std::uint64_t>(step),
                                      size));
    }
    Response response;
    response.ContentType = "text/plain; charset=utf-8";
    response.Headers = {{"X-Dorvane-Step", std::to_string(step)},
                        {"X-Dorvane-Next-Offset", std::to_string(size)},
                        {"X-Dorvane-Step-Running", running ? "true" : "false"}};
    if (size - offset <= static_cast<std::uint64_t>(kInlineAnswer)) {
        std::string body(static_cast<std::size_t>(size - offset), '\0');
        std::size_t got = 0;
        while (got < body.size()) {
            ssize_t n = ::pread(file->get(),
                                body.data() + got,
                                body.size() - got,
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        body.resize(got);
        response.Headers[1].second = std::to_string(offset + got);
        response.Body = std::move(body);
        return response;
    }
    // Sent from the file, exactly the bytes the next-offset header accounts for.
    response.BodyFile = std::move(file);
    response.BodyFileOffset = offset;
    response.BodyFileLength = size - offset;
    return response;
}

} // namespace dorvane::api
