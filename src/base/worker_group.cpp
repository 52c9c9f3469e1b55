#include "base/worker_group.hpp"

#include <thread>
#include <tuple>
#include <utility>

namespace dorvane::base {

WorkerGroup::WorkerGroup() : runs(Context::Background()) {
    std::tie(runs, cancel) = WithCancel(Context::Background());
}

WorkerGroup::~WorkerGroup() {
    Wait();
}

bool WorkerGroup::claim(const std::string& id) {
    std::lock_guard lock(mu);
    return running.insert(id).second;
}

void WorkerGroup::release(const std::string& id) {
    std::lock_guard lock(mu);
    running.erase(id);
    done.notify_all();
}

bool WorkerGroup::Start(const std::string& id, std::move_only_function<void()> work) {
    if (!claim(id)) {
        return false;
    }
    try {
        // `work` outlives the release: it is destroyed with the thread's
        // callable, after the last use of the group.
        std::thread([this, id, work = std::move(work)]() mutable {
            // The owners catch what their runs throw; should anything still
            // escape, it ends this worker, not the process.
            try {
                work();
            } catch (...) { // NOLINT(bugprone-empty-catch)
            }
            release(id);
        }).detach();
    } catch (...) {
        release(id);
        throw;
    }
    return true;
}

bool WorkerGroup::Run(const std::string& id, const std::function<void()>& work) {
    if (!claim(id)) {
        return false;
    }
    struct Release {
        WorkerGroup& group;
        const std::string& id;
        ~Release() { group.release(id); }
    } releaseOnReturn{*this, id};
    work();
    return true;
}

void WorkerGroup::Stop(std::chrono::milliseconds grace) {
    cancel();
    std::unique_lock lock(mu);
    done.wait_for(lock, grace, [this] { return running.empty(); });
}

void WorkerGroup::Wait() {
    std::unique_lock lock(mu);
    done.wait(lock, [this] { return running.empty(); });
}

} // namespace dorvane::base
