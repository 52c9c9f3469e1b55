#include "storage/layout.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dorvane::storage {
namespace {

// Every path of the tree, relative to the base directory: other folders find
// the server's files through these, so a changed name here moves files that
// earlier servers left behind.
TEST(LayoutTest, NamesEveryPathOfTheTree) {
    const Layout tree("/srv/base");
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> path;
        std::string want;
    };
    const std::vector<Case> cases{
        {"tasks", [&] { return tree.TasksDir(); }, "tasks"},
        {"task", [&] { return tree.TaskDir("t1"); }, "tasks/t1"},
        {"task_record", [&] { return tree.TaskRecord("t1"); }, "tasks/t1/task.json"},
        {"task_config", [&] { return tree.TaskConfig("t1"); }, "tasks/t1/config.json"},
        {"task_display", [&] { return tree.TaskDisplay("t1"); }, "tasks/t1/display.json"},
        {"task_logs", [&] { return tree.TaskLogsDir("t1"); }, "tasks/t1/logs"},
        {"task_files", [&] { return tree.TaskFilesDir("t1"); }, "tasks/t1/files"},
        {"task_plugins", [&] { return tree.TaskPluginsDir("t1"); }, "tasks/t1/plugins"},
        {"task_plugin",
         [&] { return tree.TaskPluginDir("t1", "web-1.0"); },
         "tasks/t1/plugins/web-1.0"},
        {"template_plugins", [&] { return tree.TemplatePluginsDir(); }, "template/plugins"},
        {"template_scenarios", [&] { return tree.TemplateScenariosDir(); }, "template/scenarios"},
        {"template_digest", [&] { return tree.TemplateDigest(); }, "template/digest"},
        {"repo_cache", [&] { return tree.RepoCacheDir(); }, "repo-cache"},
        {"repo_cache_file", [&] { return tree.RepoCacheFile("main"); }, "repo-cache/main.json"},
        {"cache", [&] { return tree.CacheDir(); }, "cache"},
        {"logs", [&] { return tree.LogsDir(); }, "logs"},
        {"runtime", [&] { return tree.RuntimeDir(); }, "runtime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.path(), std::filesystem::path("/srv/base") / c.want) << c.name;
    }
    EXPECT_EQ(tree.BaseDir(), "/srv/base");
}

// A base directory is used as given: expanding "~" or a relative path is the
// caller's job, and a trailing slash changes nothing.
TEST(LayoutTest, UsesTheBaseDirectoryAsGiven) {
    EXPECT_EQ(Layout("rel/base").TemplateDigest(), "rel/base/template/digest");
    EXPECT_EQ(Layout("/srv/base/").TemplateDigest(), "/srv/base/template/digest");
    EXPECT_EQ(Layout("~/.dorvane").TasksDir(), "~/.dorvane/tasks");
}

} // namespace
} // namespace dorvane::storage
