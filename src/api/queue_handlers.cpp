/*
 * Answers the queue request with a snapshot of admission control. The handler asks the task
 * manager for its running and queued entries in one call, copies each into JSON and adds the two
 * settings given at construction. A call changes nothing.
 */
#include "api/queue_handlers.hpp"

#include "api/answers.hpp"
#include "task/manager.hpp"

namespace dorvane::api {

namespace {

// Starting from an explicit array makes an empty list come out as an empty array rather than null.
base::Value texts(const std::vector<std::string>& items) {
    base::Value out = base::Value::array();
    for (const auto& item : items) {
        out.push_back(item);
    }
    return out;
}

} // namespace

QueueHandlers::QueueHandlers(std::shared_ptr<task::TaskManager> manager,
                             int maxRunning,
                             bool exclusive)
    : taskManager(std::move(manager)), maxRunningTasks(maxRunning), hostExclusive(exclusive) {}

Response QueueHandlers::handleGetQueue(Request& /*r*/) {
    const auto [running, queued] = taskManager->AdmissionState();
    base::Value runningList = base::Value::array();
    for (const auto& entry : running) {
        runningList.push_back({{"task_id", entry.id}, {"hosts", texts(entry.hosts)}});
    }
    base::Value queuedList = base::Value::array();
    for (const auto& entry : queued) {
        queuedList.push_back({{"task_id", entry.id},
                              {"position", entry.position},
                              {"hosts", texts(entry.hosts)},
                              {"waiting_for", texts(entry.waitingFor)}});
    }
    base::json::SortedObject data;
    // Host exclusivity is reported as on only with a positive task limit: exclusive set to true
    // with a limit of 0 gives false.
    data.Set("host_exclusive", hostExclusive && maxRunningTasks > 0);
    data.Set("max_running_tasks", maxRunningTasks);
    data.Set("running", runningList);
    data.Set("queued", queuedList);
    return apiSuccess(data);
}

} // namespace dorvane::api
