/*
 * Installs an Ansible callback plugin on disk and builds the environment that switches it on for a
 * run. Installation writes the source and then remembers its folder in a variable shared under a
 * mutex, which EventsCallbackDir reads. For a run, ReadWorkspaceCallbacks extracts the callback
 * settings from the ansible.cfg in effect, and WithEventsCallback merges them with those already
 * in the environment. The small parsers above them work on views into the caller's text, so that
 * text must outlive the items they return.
 */
#include "plugin/events_callback.hpp"

#include "base/files.hpp"
#include "base/format.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

namespace dorvane::plugin {

namespace {

// As everything else under the storage directory: the server's user only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kPluginMode = 0600;

std::mutex installedMu;
std::filesystem::path installedDir; // guarded by installedMu

// The value of the last entry named `name`, if any.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        const std::string_view entry = *it;
        // The size test makes the index valid, and the '=' test keeps a longer variable name with
        // the same beginning from matching. "NAME=" yields an empty text rather than nothing; the
        // callers below treat both as unset.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // A carriage return is trimmed only at the end, where a file with CRLF line ends leaves one.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The items of a comma-separated list, trimmed, without empty ones.
std::vector<std::string_view> listItems(std::string_view list, char separator = ',') {
    std::vector<std::string_view> items;
    while (true) {
        const auto cut = list.find(separator);
        // Without a further separator `cut` is npos and substr takes the rest, so the last item is
        // handled before the loop returns. " a, ,b" gives "a" and "b".
        if (auto item = trimmed(list.substr(0, cut)); !item.empty()) {
            items.push_back(item);
        }
        if (cut == std::string_view::npos) {
            return items;
        }
        list.remove_prefix(cut + 1);
    }
}

// Compares whole items, so "timer" is not found in a list that holds only "mytimer".
bool listsName(std::string_view list, std::string_view name) {
    const auto items = listItems(list);
    return std::ranges::find(items, name) != items.end();
}

// `list` with the items of `more` it does not have yet, comma-separated.
std::string joinNew(std::string list, std::string_view more) {
    for (const auto item : listItems(more)) {
        // Tested against the growing list, so repeats within `more` are dropped as well: "a,b"
        // with "b, c,c" becomes "a,b,c".
        if (!listsName(list, item)) {
            list += list.empty() ? "" : ",";
            list += item;
        }
    }
    return list;
}

// The [defaults] values of an ansible.cfg, keys lowercased as Ansible reads
// them; a comment starts a line with '#' or ';', or follows a value after
// " ;".
std::map<std::string, std::string> configDefaults(std::string_view text) {
    std::map<std::string, std::string> values;
    bool inDefaults = false;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        // A last line without a line feed consumes everything left, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // Every other section header switches reading off again, and a second [defaults]
            // header switches it back on.
            inDefaults = line == "[defaults]";
            continue;
        }
        // The first of the two signs separates key from value, so "callback_plugins = /a:/b" keeps
        // the colon inside its value.
        const auto sep = line.find_first_of("=:");
        // Indentation has to be looked for in `raw`, because `line` has already lost it.
        if (!inDefaults || sep == std::string_view::npos || raw.front() == ' ' ||
            raw.front() == '\t') {
            continue; // another section, not a key, or a continuation line
        }
        std::string key(trimmed(line.substr(0, sep)));
        std::ranges::transform(
            key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(sep + 1);
        // The blank before the semicolon is required: "a,b ; note" is cut to "a,b", while "a;b"
        // stays whole.
        for (const char* c : {" ;", "\t;"}) {
            value = value.substr(0, value.find(c));
        }
        // A key given twice keeps its later value.
        values[key] = std::string(trimmed(value));
    }
    return values;
}

} // namespace

WorkspaceCallbacks ReadWorkspaceCallbacks(const std::vector<std::string>& env,
                                          const std::filesystem::path& workDir) {
    std::filesystem::path file = workDir / "ansible.cfg";
    if (auto chosen = lookup(env, "ANSIBLE_CONFIG"); chosen && !chosen->empty()) {
        // A relative name is resolved against the run's working directory, not the one this
        // process happens to be in.
        file = *chosen;
        if (file.is_relative()) {
            file = workDir / file;
        }
    }
    auto text = base::ReadFile(file);
    // Any failed read, not only a missing file, counts as a workspace without callback settings,
    // and the caller is not told.
    if (!text) {
        return {};
    }
    const auto values = configDefaults(*text);
    WorkspaceCallbacks out;
    // The newer name wins by being present, even with an empty value; the old name is consulted
    // only when the newer one is absent.
    if (auto it = values.find("callbacks_enabled"); it != values.end()) {
        out.enabled = it->second;
    } else if (auto old = values.find("callback_whitelist"); old != values.end()) {
        out.enabled = old->second;
    }
    if (auto it = values.find("callback_plugins"); it != values.end()) {
        // Relative folders are the config file's, as Ansible reads them.
        for (const auto item : listItems(it->second, ':')) {
            std::filesystem::path dir(item);
            // "~" and "$" items are relative paths to std::filesystem, so without this test they
            // would get the config folder put in front and no longer begin with the sign to be
            // expanded. With /w/ansible.cfg, "cb:~/p" becomes "/w/cb:~/p".
            if (dir.is_relative() && !item.starts_with('~') && !item.starts_with('$')) {
                dir = file.parent_path() / dir;
            }
            out.plugins += out.plugins.empty() ? "" : ":";
            out.plugins += dir.string();
        }
    }
    return out;
}

base::Result<std::filesystem::path> InstallEventsCallback(const std::filesystem::path& runtimeDir) {
    const auto dir = runtimeDir / "ansible" / "callback_plugins";
    if (auto made = base::MakeDirs(dir, kDirMode); !made) {
        return base::Errorf("failed to create %s: %w", dir.string(), made.error());
    }
    const auto file = dir / (std::string(kEventsCallbackName) + ".py");
    if (auto written = base::WriteFileAtomic(file, EventsCallbackSource(), kPluginMode); !written) {
        return base::Errorf("failed to write %s: %w", file.string(), written.error());
    }
    // Reached only after the file is written, so a failed install leaves the previously remembered
    // folder in force. The lock covers the variable alone, not the disk work.
    std::lock_guard lock(installedMu);
    installedDir = dir;
    return dir;
}

std::filesystem::path EventsCallbackDir() {
    std::lock_guard lock(installedMu);
    return installedDir;
}

std::vector<std::string> WithEventsCallback(std::vector<std::string> env,
                                            const std::filesystem::path& callbackDir,
                                            const std::filesystem::path& eventsFile,
                                            const WorkspaceCallbacks& workspace) {
    std::string plugins = callbackDir.string();
    if (auto existing = lookup(env, "ANSIBLE_CALLBACK_PLUGINS"); existing && !existing->empty()) {
        plugins += ':';
        plugins += *existing;
    }
    if (!workspace.plugins.empty()) {
        plugins += ':';
        plugins += workspace.plugins;
    }
    std::string enabled;
    if (auto existing = lookup(env, "ANSIBLE_CALLBACKS_ENABLED"); existing && !existing->empty()) {
        enabled = *existing;
    }
    if (!workspace.enabled.empty()) {
        // The existing names keep their order and spelling; the workspace adds only those not
        // listed yet.
        enabled = joinNew(enabled, workspace.enabled);
    }
    // With "timer" from the environment and "timer,profile" from the workspace, the result is
    // "timer,profile,dorvane_events". If the name is already listed it stays where it is.
    if (!listsName(enabled, kEventsCallbackName)) {
        enabled += enabled.empty() ? "" : ",";
        enabled += kEventsCallbackName;
    }
    // Appended after all lookups rather than replacing older entries, which remain in the list.
    // This relies on the later of two equal names winning, so nothing after this point may put an
    // older value behind these.
    env.push_back("ANSIBLE_CALLBACK_PLUGINS=" + plugins);
    env.push_back("ANSIBLE_CALLBACKS_ENABLED=" + enabled);
    env.push_back(std::string(kEventsFileVariable) + "=" + eventsFile.string());
    return env;
}

} // namespace dorvane::plugin
