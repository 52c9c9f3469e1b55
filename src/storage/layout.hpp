#pragma once

// Layout names every path of the server's tree under one base directory. It
// is the one place that knows how the tree is laid out; every folder that
// reads or writes below the base directory asks it instead of joining names:
//
//   <base>/task-index                          what the task table needs of every task
//   <base>/tasks/<taskID>/task.json, config.json, display.json
//   <base>/tasks/<taskID>/run.json              the process group of a run in progress
//   <base>/tasks/<taskID>/logs/                 daily task log files
//   <base>/tasks/<taskID>/output/<index>.log    live output of the step's last run
//   <base>/tasks/<taskID>/output/<index>.events its events (JSON Lines)
//   <base>/tasks/<taskID>/files/                task artefacts
//   <base>/tasks/<taskID>/plugins/<name>-<version>/  a plugin's workspace
//   <base>/template/plugins/                    plugin archives
//   <base>/template/scenarios/                  scenario documents
//   <base>/template/digest                      what was installed from where
//   <base>/repo-cache/<sourceID>.json           a source's metadata cache
//   <base>/cache/, <base>/logs/
//   <base>/runtime/                             what the server installs at start
//
// Path computations only: a Layout touches no file, creates nothing and
// checks no name. `baseDir` is used as given, so callers expand "~/" and
// relative paths first (NewFileStorage does). Names that come from outside
// (task IDs, plugin directory names, source IDs) are the caller's to check
// before they become paths.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace dorvane::storage {

class Layout {
public:
    explicit Layout(std::filesystem::path baseDir) : base(std::move(baseDir)) {}

    const std::filesystem::path& BaseDir() const { return base; }

    // The task index (storage/task_index.hpp), a cache of the records.
    std::filesystem::path TaskIndexFile() const { return base / "task-index"; }

    // <base>/tasks and one task's directory with its records and folders.
    std::filesystem::path TasksDir() const { return base / "tasks"; }
    std::filesystem::path TaskDir(std::string_view taskID) const { return TasksDir() / taskID; }
    std::filesystem::path TaskRecord(std::string_view taskID) const {
        return TaskDir(taskID) / "task.json";
    }
    std::filesystem::path TaskConfig(std::string_view taskID) const {
        return TaskDir(taskID) / "config.json";
    }
    std::filesystem::path TaskDisplay(std::string_view taskID) const {
        return TaskDir(taskID) / "display.json";
    }
    // The process group of the task's playbook run while it runs.
    std::filesystem::path TaskRunRecord(std::string_view taskID) const {
        return TaskDir(taskID) / "run.json";
    }
    std::filesystem::path TaskLogsDir(std::string_view taskID) const {
        return TaskDir(taskID) / "logs";
    }
    // The combined output of a step's playbook run, written as it is read
    // and started afresh when the step runs again. `index` counts from 0.
    std::filesystem::path TaskOutputDir(std::string_view taskID) const {
        return TaskDir(taskID) / "output";
    }
    std::filesystem::path TaskStepOutput(std::string_view taskID, std::size_t index) const {
        return TaskOutputDir(taskID) / (std::to_string(index) + ".log");
    }
    // The events of a step's last run, one JSON object per line, appended by
    // the Ansible callback plugin while it runs.
    std::filesystem::path TaskStepEvents(std::string_view taskID, std::size_t index) const {
        return TaskOutputDir(taskID) / (std::to_string(index) + ".events");
    }
    std::filesystem::path TaskFilesDir(std::string_view taskID) const {
        return TaskDir(taskID) / "files";
    }
    std::filesystem::path TaskPluginsDir(std::string_view taskID) const {
        return TaskDir(taskID) / "plugins";
    }
    // The workspace a task's plugin runs in: `dirName` is "<name>-<version>".
    std::filesystem::path TaskPluginDir(std::string_view taskID, std::string_view dirName) const {
        return TaskPluginsDir(taskID) / dirName;
    }

    // Installed templates.
    std::filesystem::path TemplatePluginsDir() const { return base / "template" / "plugins"; }
    std::filesystem::path TemplateScenariosDir() const { return base / "template" / "scenarios"; }
    std::filesystem::path TemplateDigest() const { return base / "template" / "digest"; }

    // Repository metadata caches, one file per source.
    std::filesystem::path RepoCacheDir() const { return base / "repo-cache"; }
    std::filesystem::path RepoCacheFile(std::string_view sourceID) const {
        return RepoCacheDir() / (std::string(sourceID) + ".json");
    }

    std::filesystem::path CacheDir() const { return base / "cache"; }
    std::filesystem::path LogsDir() const { return base / "logs"; }
    // For what the server installs when it starts; nothing creates it yet.
    std::filesystem::path RuntimeDir() const { return base / "runtime"; }

private:
    std::filesystem::path base;
};

} // namespace dorvane::storage
