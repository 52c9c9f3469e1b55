#pragma once

// The full task records read from storage to answer requests (a task's
// details, a listing page), the most recently used kept up to a number, so
// that a page asked for again is not read from disk again. Only records the
// task table does not hold whole go in here: those are unchanged since the
// start, so a kept copy stays true until the task is deleted.

#include "models/task.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dorvane::task {

class RecordCache {
public:
    explicit RecordCache(std::size_t most) : capacity(most) {}

    // The kept record of `id`, made the most recently used; null if none.
    std::shared_ptr<const models::Task> Find(const std::string& id);
    // Keeps `record` (replacing a kept one of the same task), dropping the
    // least recently used past the capacity.
    void Store(std::shared_ptr<const models::Task> record);
    void Erase(const std::string& id);

private:
    using Order = std::list<std::shared_ptr<const models::Task>>;

    std::mutex mu;
    std::size_t capacity;
    Order order; // most recently used first
    std::unordered_map<std::string, Order::iterator> byID;
};

} // namespace dorvane::task
