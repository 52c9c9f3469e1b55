// Replays every kept fuzzing input (the inputs that once crashed a reader,
// under regressions/, and the seed corpus) through the entry point of its
// libFuzzer target, in the ordinary build. An entry point aborts the process
// on a crash, an escaping exception or a broken rule of its reader.

#include "api/fuzz_entry.hpp"
#include "archive/fuzz_entry.hpp"
#include "base/files.hpp"
#include "base/fuzz_entry.hpp"
#include "plugin/fuzz_entry.hpp"
#include "repo/fuzz_entry.hpp"
#include "scenario/fuzz_entry.hpp"
#include "storage/fuzz_entry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace dorvane {
namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const std::uint8_t*, std::size_t) noexcept;

struct Target {
    std::string name; // the folder under corpus/ and regressions/
    Entry entry;
};

void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"regressions", "corpus"}) {
        const fs::path dir = fs::path(DORVANE_FUZZ_INPUTS) / kind / target;
        if (!fs::is_directory(dir)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    return files;
}

class FuzzReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplayTest, KeptInputsPassTheEntryPoint) {
    const auto files = inputsOf(GetParam().name);
    // Every target ships a seed corpus: an empty list means the path is wrong.
    ASSERT_FALSE(files.empty()) << "no inputs for " << GetParam().name;
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        auto bytes = base::ReadFile(file);
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(
            GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
            0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets,
                         FuzzReplayTest,
                         ::testing::Values(Target{"archive", archive::FuzzExtract},
                                           Target{"meta_yaml", plugin::FuzzMetaYAML},
                                           Target{"substitution", plugin::FuzzSubstitution},
                                           Target{"scenario", scenario::FuzzScenarioYAML},
                                           Target{"repo_conf", repo::FuzzRepoConfig},
                                           Target{"repo_metadata", repo::FuzzRepoMetadata},
                                           Target{"request_body", api::FuzzRequestBodies},
                                           Target{"task_log", storage::FuzzTaskLog},
                                           Target{"json", base::FuzzJSON},
                                           Target{"yaml", base::FuzzYAML}),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace dorvane
