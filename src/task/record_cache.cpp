/*
 * Keeps a list ordered by last use and a map from ID to list position, both guarded by mu and
 * changed together, so lookup, refresh and eviction need no scan.
 */
#include "task/record_cache.hpp"

#include <utility>

namespace dorvane::task {

std::shared_ptr<const models::Task> RecordCache::Find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = byID.find(id);
    if (it == byID.end()) {
        return nullptr;
    }
    // Splice relinks the node in place, so the iterator held in byID stays valid.
    order.splice(order.begin(), order, it->second);
    return *it->second;
}

void RecordCache::Store(std::shared_ptr<const models::Task> record) {
    if (capacity == 0) {
        return;
    }
    std::lock_guard lock(mu);
    if (auto it = byID.find(record->ID); it != byID.end()) {
        order.erase(it->second);
        byID.erase(it);
    }
    const std::string id = record->ID;
    order.push_front(std::move(record));
    byID.emplace(id, order.begin());
    while (order.size() > capacity) {
        // The map entry goes first because its key is read from the record that pop_back releases.
        byID.erase(order.back()->ID);
        order.pop_back();
    }
}

void RecordCache::Erase(const std::string& id) {
    std::lock_guard lock(mu);
    if (auto it = byID.find(id); it != byID.end()) {
        order.erase(it->second);
        byID.erase(it);
    }
}

} // namespace dorvane::task
