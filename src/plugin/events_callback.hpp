#pragma once

// The Ansible callback plugin that writes a playbook run's events (source:
// ansible/dorvane_events.py, compiled into the binary) and how a run enables
// it.
//
// The server writes the plugin into its runtime directory at every start
// (InstallEventsCallback). A run whose sink names an events file gets, on top
// of the server's environment:
//   ANSIBLE_CALLBACK_PLUGINS   our folder, the server's value, the workspace's
//   ANSIBLE_CALLBACKS_ENABLED  the server's value, the workspace's names it
//                              lacks, then "dorvane_events"
//   DORVANE_EVENTS_FILE        the file the plugin appends to
// The stdout callback is left alone, so the run's output is what it would be
// without the plugin. Environment variables win over ansible.cfg (Ansible
// keeps only one source per setting), so the `callbacks_enabled` and
// `callback_plugins` of the ansible.cfg the run would read (ANSIBLE_CONFIG, or
// the one in its working directory) are merged into the two variables after
// the server's values (ReadWorkspaceCallbacks).

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::plugin {

inline constexpr std::string_view kEventsCallbackName = "dorvane_events";
inline constexpr std::string_view kEventsFileVariable = "DORVANE_EVENTS_FILE";

// The plugin's Python source.
std::string_view EventsCallbackSource();

// Writes the plugin to <runtimeDir>/ansible/callback_plugins/dorvane_events.py
// (atomically, replacing what an earlier start wrote) and makes that folder
// the one later runs enable. Returns the folder.
[[nodiscard]] base::Result<std::filesystem::path>
InstallEventsCallback(const std::filesystem::path& runtimeDir);

// The folder the last successful InstallEventsCallback of this process
// filled; empty before (runs then have no events).
std::filesystem::path EventsCallbackDir();

// The callback settings of the ansible.cfg a run in `workDir` reads (the file
// ANSIBLE_CONFIG in `env` names, else workDir/ansible.cfg): [defaults]
// `callbacks_enabled` (or its old name `callback_whitelist`) as written, and
// `callback_plugins` with relative folders made the config file's. Empty
// when there is no such file or setting.
struct WorkspaceCallbacks {
    std::string enabled; // comma-separated names
    std::string plugins; // colon-separated folders
};
WorkspaceCallbacks ReadWorkspaceCallbacks(const std::vector<std::string>& env,
                                          const std::filesystem::path& workDir);

// `env` ("NAME=value" entries, the later of two equal names winning) with the
// entries that enable the plugin for a run writing to `eventsFile` appended,
// the workspace's settings merged in after the server's.
std::vector<std::string> WithEventsCallback(std::vector<std::string> env,
                                            const std::filesystem::path& callbackDir,
                                            const std::filesystem::path& eventsFile,
                                            const WorkspaceCallbacks& workspace = {});

} // namespace dorvane::plugin
