#pragma once

// The API client of the command line: one object per command invocation that
// turns each operation into one request against the server's "/api/v1"
// routes, checks the answer's status and envelope, and decodes its `data`.
// All requests of one client travel over one kept-alive connection.

#include "base/error.hpp"
#include "base/http_session.hpp"
#include "base/value.hpp"
#include "cli/event_stream.hpp"
#include "models/log_entry.hpp"
#include "models/plugin.hpp"
#include "models/repo.hpp"
#include "models/scenario.hpp"
#include "models/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::cli {

class Invocation;

// One page of the task listing, newest task first.
struct TaskPage {
    std::vector<models::Task> Tasks;
    // Each task's display record, in the order of Tasks (nothing for a task
    // without one), when the server sent them; empty otherwise.
    std::vector<std::optional<models::DisplayInfo>> Displays;
    // Whether the server sent a display record (or null) for every task; an
    // older server answers without them.
    bool WithDisplays = false;
    // The number of tasks in the whole listing.
    std::int64_t Total = 0;
};

// Payloads of the errors of APIClient::StreamTask that callers act on: the
// server has no stream route (an older server answers 404), and the server
// refused the stream with an error envelope (an unknown task, a bad offset).
struct StreamUnsupported {};
struct StreamRefused {};

// Every operation returns its result or an error: the transport's message
// unchanged, "failed to read response: %w", "unexpected HTTP status: %s",
// "failed to parse response: %w", the server's message (with a hint for
// API-key failures) or "failed to parse response data: %w".
class APIClient {
public:
    virtual ~APIClient() = default;

    [[nodiscard]] virtual base::Status AddRepo(const models::RepoSource& source) = 0;
    [[nodiscard]] virtual base::Result<models::Scenario>
    CreateScenario(const std::string& document) = 0;
    [[nodiscard]] virtual base::Result<models::Task>
    CreateTask(const std::string& scenarioID, const base::Value& parameters, bool forceUpdate) = 0;
    // The number of tasks the server deleted.
    [[nodiscard]] virtual base::Result<std::int64_t> DeleteAllTasks(bool force) = 0;
    [[nodiscard]] virtual base::Status DeleteRepo(const std::string& id) = 0;
    [[nodiscard]] virtual base::Status DeleteScenario(const std::string& id) = 0;
    [[nodiscard]] virtual base::Status DeleteTask(const std::string& id, bool force) = 0;
    // The new task's ID (or the execution ID of a task-less run).
    [[nodiscard]] virtual base::Result<std::string> ExecutePlugin(const std::string& name,
                                                                  const std::string& action,
                                                                  const base::Value& config,
                                                                  bool forceUpdate) = 0;
    [[nodiscard]] virtual base::Status ExecuteTask(const std::string& id) = 0;
    // The server's answer to a cancel: the task's full ID and its status.
    [[nodiscard]] virtual base::Result<std::pair<std::string, std::string>>
    CancelTask(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<models::DisplayInfo>
    GetDisplayInfo(const std::string& taskID) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::RepoItem>> GetInstalledTemplates() = 0;
    [[nodiscard]] virtual base::Result<models::PluginDefinition>
    GetPlugin(const std::string& name) = 0;
    [[nodiscard]] virtual base::Result<models::Scenario> GetScenario(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<models::Task> GetTask(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::LogEntry>>
    GetTaskLogs(const std::string& id) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::PluginInfo>> ListPlugins() = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::RepoSource>> ListRepos() = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::Scenario>> ListScenarios() = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::Task>>
    ListTasks(const std::string& idFilter) = 0;
    [[nodiscard]] virtual base::Result<std::vector<models::RepoItem>>
    SearchTemplates(const std::string& query) = 0;
    // The tasks from `offset` on, at most `limit` of them (0: no limit), with
    // their display records. An older server may answer every task without
    // display records whatever was asked; the default asks for exactly that.
    [[nodiscard]] virtual base::Result<TaskPage> ListTaskPage(std::int64_t limit,
                                                              std::int64_t offset);
    // The checksum of the pulled template.
    [[nodiscard]] virtual base::Result<std::string> TemplatePull(const std::string& identifier,
                                                                 bool force) = 0;
    [[nodiscard]] virtual base::Result<models::TemplateUpdateResult> TemplateUpdate() = 0;
    [[nodiscard]] virtual base::Status UpdateRepo(const std::string& id,
                                                  const models::RepoSource& source) = 0;
    [[nodiscard]] virtual base::Result<models::Scenario>
    UpdateScenario(const std::string& id, const std::string& document) = 0;
    [[nodiscard]] virtual base::Result<bool> ValidateScenario(const std::string& id) = 0;
    // The admission queue's data object (GET /api/v1/queue).
    [[nodiscard]] virtual base::Result<base::Value> GetQueue() {
        return base::Error("the queue is not available");
    }
    // Follows the task's event stream from `lastEventID` (empty: from the
    // start), handing each event to `onEvent`, until the server ends the
    // stream or `onEvent` returns false (success), `stop` says true (an
    // error with a base::HttpCancelled payload), or the connection fails. A
    // client without streams answers StreamUnsupported, as does a server
    // without the route.
    [[nodiscard]] virtual base::Status
    StreamTask(const std::string& id,
               const std::string& lastEventID,
               const std::function<bool(const TaskStreamEvent&)>& onEvent,
               const std::function<bool()>& stop);
};

// How requests reach the server: the limit on each whole exchange (zero: none)
// and the TLS and proxy settings.
struct Transport {
    std::chrono::milliseconds timeout{0};
    std::string caPEM; // trusted certificates instead of the system's; empty: system
    bool skipVerify = false;
    bool useEnvironmentProxy = true;
    bool http11Only = false;
};

// An answer as `doRequest` hands it on: the response, and the failure that
// cut reading its body short, if one did.
struct RawResponse {
    base::HttpResponse response;
    std::optional<base::Error> bodyError;
};

class HTTPClient : public APIClient {
public:
    HTTPClient(std::string baseURL, std::string apiKey, Transport transport);

    base::Status AddRepo(const models::RepoSource& source) override;
    base::Result<models::Scenario> CreateScenario(const std::string& document) override;
    base::Result<models::Task> CreateTask(const std::string& scenarioID,
                                          const base::Value& parameters,
                                          bool forceUpdate) override;
    base::Result<std::int64_t> DeleteAllTasks(bool force) override;
    base::Status DeleteRepo(const std::string& id) override;
    base::Status DeleteScenario(const std::string& id) override;
    base::Status DeleteTask(const std::string& id, bool force) override;
    base::Result<std::string> ExecutePlugin(const std::string& name,
                                            const std::string& action,
                                            const base::Value& config,
                                            bool forceUpdate) override;
    base::Status ExecuteTask(const std::string& id) override;
    base::Result<std::pair<std::string, std::string>> CancelTask(const std::string& id) override;
    base::Result<models::DisplayInfo> GetDisplayInfo(const std::string& taskID) override;
    base::Result<std::vector<models::RepoItem>> GetInstalledTemplates() override;
    base::Result<models::PluginDefinition> GetPlugin(const std::string& name) override;
    base::Result<models::Scenario> GetScenario(const std::string& id) override;
    base::Result<models::Task> GetTask(const std::string& id) override;
    base::Result<std::vector<models::LogEntry>> GetTaskLogs(const std::string& id) override;
    base::Result<std::vector<models::PluginInfo>> ListPlugins() override;
    base::Result<std::vector<models::RepoSource>> ListRepos() override;
    base::Result<std::vector<models::Scenario>> ListScenarios() override;
    base::Result<std::vector<models::Task>> ListTasks(const std::string& idFilter) override;
    base::Result<std::vector<models::RepoItem>> SearchTemplates(const std::string& query) override;
    base::Result<TaskPage> ListTaskPage(std::int64_t limit, std::int64_t offset) override;
    base::Result<std::string> TemplatePull(const std::string& identifier, bool force) override;
    base::Result<models::TemplateUpdateResult> TemplateUpdate() override;
    base::Status UpdateRepo(const std::string& id, const models::RepoSource& source) override;
    base::Result<models::Scenario> UpdateScenario(const std::string& id,
                                                  const std::string& document) override;
    base::Result<bool> ValidateScenario(const std::string& id) override;
    base::Result<base::Value> GetQueue() override;
    base::Status StreamTask(const std::string& id,
                            const std::string& lastEventID,
                            const std::function<bool(const TaskStreamEvent&)>& onEvent,
                            const std::function<bool()>& stop) override;

    const std::string& BaseURL() const { return baseURL; }
    const std::string& APIKey() const { return apiKey; }
    const Transport& Settings() const { return transport; }

    // Sends `method` to baseURL + `path` with "Content-Type: application/json"
    // (always) and "X-API-Key" (when a key is set). Fails only when no answer
    // arrived; a body cut short is reported by `parseResponse`.
    [[nodiscard]] base::Result<RawResponse>
    doRequest(const std::string& method, const std::string& path, const std::string* body);

private:
    // doRequest and parseResponse: the envelope's `data` as JSON text.
    base::Result<std::string>
    call(const std::string& method, const std::string& path, const std::string* body = nullptr);
    // The same `data` as a value, as parseData(call(...)) gives it, read once.
    base::Result<base::Value> callData(const std::string& method, const std::string& path);

    std::string baseURL;
    std::string apiKey;
    Transport transport;
    base::HttpSession session;
};

// The envelope's `data` as JSON text (empty when the envelope has none), or
// the error the status, the envelope or the server's message gives.
[[nodiscard]] base::Result<std::string> parseResponse(const RawResponse& raw);

// A client over the default transport: the system's trust store and the
// proxies of the environment.
std::unique_ptr<HTTPClient>
NewHTTPClient(std::string_view baseURL, std::string apiKey, std::chrono::milliseconds timeout);

// A client that trusts only the certificates of `caFile` (when given), skips
// certificate checks when `skipVerify`, uses no proxy and speaks HTTP/1.1.
[[nodiscard]] base::Result<std::unique_ptr<HTTPClient>>
NewHTTPClientWithTLS(std::string_view baseURL,
                     std::chrono::milliseconds timeout,
                     std::string apiKey,
                     const std::string& caFile,
                     bool skipVerify);

// The client for the running command: connection flags over the loaded
// client configuration. A TLS set-up problem is printed as a warning and the
// default transport is used instead.
std::unique_ptr<APIClient> getAPIClient(const Invocation& inv);

// Form encoding of a query component: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte "%XX".
std::string queryEscape(std::string_view text);

} // namespace dorvane::cli
