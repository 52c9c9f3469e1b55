#pragma once

// Shared by the plugin tests: plugin archives built in the test, a plugins
// directory to put them in, and a capture of the server log.

#include "archive/tar_builder.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace dorvane::testing {

// A meta.yaml with every required key; `extra` is appended as written.
inline std::string
MetaYAML(const std::string& name, const std::string& version, const std::string& extra = "") {
    return "baseinfo:\n"
           "  name: " +
           name + "\n  pluginVersion: \"" + version +
           "\"\n"
           "  description: a test plugin\n"
           "run:\n"
           "  executorType: ansible\n"
           "  actions:\n"
           "    deploy:\n"
           "      name: Deploy\n"
           "      playbook: site.yml\n" +
           extra;
}

// A plugin archive in the expected layout: one top-level directory holding
// meta.yaml and the given files (paths relative to that directory).
inline std::string
PluginArchive(const std::string& meta,
              const std::vector<std::pair<std::string, std::string>>& files = {}) {
    std::vector<TarMember> members{Dir("plugin/"), File("plugin/meta.yaml", meta)};
    for (const auto& [path, content] : files) {
        members.push_back(File("plugin/" + path, content));
    }
    return BuildTarGz(members);
}

// Sets a file's modification time `age` into the past, as for an archive
// installed a while ago (the digest cache distrusts just-written files).
inline void Backdate(const std::filesystem::path& path,
                     std::chrono::seconds age = std::chrono::hours(1)) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace dorvane::testing
