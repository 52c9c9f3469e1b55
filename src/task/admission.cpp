/*
 * Decides which task runs may start now, and turns step targets or inventory output into the host
 * keys that decision compares. Submit, Finish and Remove change the bookkeeping and then go
 * through admit, which moves tasks from the queue to the running set and hands their IDs to the
 * caller. Waiting tasks sit in two maps, by sequence and by ID, that must change together. With
 * hostExclusive on, the held hosts must match the host lists of the running tasks.
 */
#include "task/admission.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <cctype>

namespace dorvane::task {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds the name to its key before looking for it, so spellings of one host count once: "Web1" and
// " web1 " leave a single "web1". First-seen order is kept.
void addHost(std::vector<std::string>& out, std::string_view name) {
    name = trim(name);
    if (name.empty()) {
        return;
    }
    std::string key = HostKey(name);
    if (std::ranges::find(out, key) == out.end()) {
        out.push_back(std::move(key));
    }
}

// Does `hosts` share a host with the multiset `held`?
bool overlaps(const std::vector<std::string>& hosts, const std::multiset<std::string>& held) {
    return std::ranges::any_of(hosts, [&](const std::string& h) { return held.contains(h); });
}

} // namespace

std::string HostKey(std::string_view host) {
    std::string key(trim(host));
    std::ranges::transform(
        key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "127.0.0.1" || key == "::1" || key == "localhost") {
        return "localhost";
    }
    return key;
}

std::optional<std::vector<std::string>> TargetHosts(const base::Value& targets) {
    std::vector<std::string> out;
    if (targets.is_string()) {
        const auto& text = targets.get_ref<const std::string&>();
        std::string_view rest = text;
        for (;;) {
            const auto comma = rest.find(',');
            // Without a comma substr gets npos and takes the whole rest, so the last name is added
            // before the loop ends. "a,,B" splits into "a", "" and "B" and gives "a" and "b"; an
            // empty text gives an empty list, not nothing.
            addHost(out, rest.substr(0, comma));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        return out;
    }
    if (targets.is_array()) {
        for (const auto& item : targets) {
            if (!item.is_string()) {
                // One item that is not a text voids the whole list, names already collected
                // included.
                return std::nullopt;
            }
            addHost(out, item.get_ref<const std::string&>());
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> InventoryHosts(std::string_view listJSON) {
    auto parsed = base::json::Parse(listJSON);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& [group, body] : parsed->items()) {
        if (!body.is_object()) {
            continue;
        }
        if (group == "_meta") {
            if (auto vars = body.find("hostvars"); vars != body.end() && vars->is_object()) {
                for (const auto& [host, unused] : vars->items()) {
                    addHost(out, host);
                }
            }
            continue;
        }
        if (auto hosts = body.find("hosts"); hosts != body.end() && hosts->is_array()) {
            for (const auto& host : *hosts) {
                if (host.is_string()) {
                    addHost(out, host.get_ref<const std::string&>());
                }
            }
        }
    }
    // Sorting makes the result independent of the order of the groups; addHost has already dropped
    // duplicates.
    std::ranges::sort(out);
    return out;
}

AdmissionQueue::AdmissionQueue(AdmissionSettings s) : settings(s) {}

bool AdmissionQueue::slotFree() const {
    // A limit of zero or less means no limit. std::cmp_less compares the unsigned size with the
    // signed limit by value.
    return settings.maxRunning <= 0 || std::cmp_less(running.size(), settings.maxRunning);
}

std::vector<std::string> AdmissionQueue::admit() {
    std::vector<std::string> started;
    // Hosts a task further back may not take: those of the running tasks and
    // of every task still waiting ahead of it.
    std::multiset<std::string> blocked = held;
    for (auto it = queue.begin(); it != queue.end() && slotFree();) {
        Waiting& w = it->second;
        // Example: h1 is held, and A{h1,h2}, B{h2} and C{h3} wait in that order. A overlaps and
        // adds h2 to blocked, so B waits too although h2 is idle; C starts if a slot is free.
        if (settings.hostExclusive && overlaps(w.hosts, blocked)) {
            blocked.insert(w.hosts.begin(), w.hosts.end());
            ++it;
            continue;
        }
        if (settings.hostExclusive) {
            held.insert(w.hosts.begin(), w.hosts.end());
            blocked.insert(w.hosts.begin(), w.hosts.end());
        }
        started.push_back(w.id);
        queuedSeq.erase(w.id);
        running.emplace(w.id, std::move(w.hosts));
        // w refers into this queue node, so its ID and hosts are used before the erase.
        it = queue.erase(it);
    }
    return started;
}

std::vector<std::string> AdmissionQueue::Submit(const std::string& id,
                                                std::int64_t seq,
                                                const std::vector<std::string>& hosts) {
    if (queuedSeq.contains(id) || running.contains(id)) {
        return {};
    }
    // Sequences are unique in practice; a clash goes behind the one there.
    while (queue.contains(seq)) {
        ++seq;
    }
    queue.emplace(seq, Waiting{id, hosts});
    // Holds the sequence after the bump above, e.g. 7 when 5 was asked for and 5 and 6 were taken;
    // Remove and Position find the entry by it.
    queuedSeq.emplace(id, seq);
    return admit();
}

std::vector<std::string> AdmissionQueue::Finish(const std::string& id) {
    auto it = running.find(id);
    if (it == running.end()) {
        return {};
    }
    if (settings.hostExclusive) {
        for (const auto& host : it->second) {
            if (auto h = held.find(host); h != held.end()) {
                // Erasing by iterator drops one copy, the counterpart of one insert in admit;
                // erasing by value would drop every copy.
                held.erase(h);
            }
        }
    }
    running.erase(it);
    return admit();
}

bool AdmissionQueue::Remove(const std::string& id, std::vector<std::string>& started) {
    auto it = queuedSeq.find(id);
    if (it == queuedSeq.end()) {
        return false;
    }
    queue.erase(it->second);
    queuedSeq.erase(it);
    auto more = admit();
    // Appends, so what the caller already had in started stays. Tasks behind the removed one may
    // have been waiting only on its hosts.
    started.insert(started.end(), more.begin(), more.end());
    return true;
}

bool AdmissionQueue::IsQueued(const std::string& id) const {
    return queuedSeq.contains(id);
}

bool AdmissionQueue::IsRunning(const std::string& id) const {
    return running.contains(id);
}

std::optional<std::int64_t> AdmissionQueue::Position(const std::string& id) const {
    auto it = queuedSeq.find(id);
    if (it == queuedSeq.end()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::distance(queue.begin(), queue.find(it->second))) + 1;
}

std::map<std::string, std::int64_t> AdmissionQueue::Positions() const {
    std::map<std::string, std::int64_t> out;
    std::int64_t position = 0;
    for (const auto& [seq, w] : queue) {
        out.emplace(w.id, ++position);
    }
    return out;
}

std::vector<RunningEntry> AdmissionQueue::Running() const {
    std::vector<RunningEntry> out;
    for (const auto& [id, hosts] : running) {
        out.push_back({id, hosts});
    }
    return out;
}

std::vector<QueuedEntry> AdmissionQueue::Queued() const {
    std::vector<QueuedEntry> out;
    std::multiset<std::string> blocked = held;
    std::int64_t position = 0;
    for (const auto& [seq, w] : queue) {
        QueuedEntry entry{w.id, ++position, w.hosts, {}};
        // Same walk as in admit, with nothing started. The task's own hosts join blocked after the
        // check, so it is not listed as waiting for itself.
        if (settings.hostExclusive) {
            for (const auto& host : w.hosts) {
                if (blocked.contains(host)) {
                    entry.waitingFor.push_back(host);
                }
            }
            blocked.insert(w.hosts.begin(), w.hosts.end());
        }
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace dorvane::task
