#pragma once

// The Ansible callback plugin that writes a playbook run's events (source:
// ansible/dorvane_events.py, compiled into the binary) and how a run enables
// it.
//
// The server writes the plugin into its runtime directory at every start
// (InstallEventsCallback). A run whose sink names an events file gets, on top
// of the server's environment:
//   ANSIBLE_CALLBACK_PLUGINS   our folder, then the server's value if it has one
//   ANSIBLE_CALLBACKS_ENABLED  the server's value, then "dorvane_events"
//   DORVANE_EVENTS_FILE        the file the plugin appends to
// The stdout callback is left alone, so the run's output is what it would be
// without the plugin. Environment variables win over ansible.cfg: a
// `callbacks_enabled` or `callback_plugins` set in a plugin's own ansible.cfg
// is not read for a run with events (Ansible keeps only one source per
// setting); set them in the server's environment instead, where they are
// kept.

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

// `env` ("NAME=value" entries, the later of two equal names winning) with the
// entries that enable the plugin for a run writing to `eventsFile` appended.
std::vector<std::string> WithEventsCallback(std::vector<std::string> env,
                                            const std::filesystem::path& callbackDir,
                                            const std::filesystem::path& eventsFile);

} // namespace dorvane::plugin
