#pragma once

// The admission queue endpoint, GET /api/v1/queue: the task runs admission
// control holds (with their hosts) and the tasks waiting for a slot or a host
// (with their place and the hosts they wait for).

#include "http/request.hpp"

#include <memory>

namespace dorvane::task {
class TaskManager;
}

namespace dorvane::api {

class QueueHandlers {
public:
    QueueHandlers(std::shared_ptr<task::TaskManager> taskManager,
                  int maxRunningTasks,
                  bool hostExclusive);

    http::Response handleGetQueue(http::Request& r);

private:
    std::shared_ptr<task::TaskManager> taskManager;
    int maxRunningTasks;
    bool hostExclusive;
};

} // namespace dorvane::api
