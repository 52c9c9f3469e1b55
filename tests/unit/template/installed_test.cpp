#include "base/files.hpp"
#include "storage/layout.hpp"
#include "support/temp_dir.hpp"
#include "template/installed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace dorvane::templates {
namespace {

using ::testing::IsEmpty;
using testing::TempDir;

TEST(Digest, WritesKeysInOrderAndLeavesOutEmptyOptionalFields) {
    TempDir dir;
    Digest digest;
    digest["b|2.0"] = {"b", "", "scenario", "c2", "2.0", "main", "2024-01-02T03:04:05Z", ""};
    digest["a|1.0"] = {"a", "A", "plugin", "c1", "1.0", "main", "2024-01-02T03:04:05+08:00", "d"};
    writeDigestFile(dir / "t" / "digest", digest);

    EXPECT_EQ(dir.Mode("t"), 0700u);
    EXPECT_EQ(dir.Mode("t/digest"), 0600u);
    EXPECT_EQ(dir.Read("t/digest"),
              "{\n"
              "  \"a|1.0\": {\n"
              "    \"Name\": \"a\",\n"
              "    \"DisplayName\": \"A\",\n"
              "    \"Kind\": \"plugin\",\n"
              "    \"Checksum\": \"c1\",\n"
              "    \"PluginVersion\": \"1.0\",\n"
              "    \"Repo\": \"main\",\n"
              "    \"InstalledAt\": \"2024-01-02T03:04:05+08:00\",\n"
              "    \"Description\": \"d\"\n"
              "  },\n"
              "  \"b|2.0\": {\n"
              "    \"Name\": \"b\",\n"
              "    \"Kind\": \"scenario\",\n"
              "    \"Checksum\": \"c2\",\n"
              "    \"PluginVersion\": \"2.0\",\n"
              "    \"Repo\": \"main\",\n"
              "    \"InstalledAt\": \"2024-01-02T03:04:05Z\"\n"
              "  }\n"
              "}");

    auto items = InstalledTemplatesFromDigest(dir / "t" / "digest");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].ID, "c1");
    EXPECT_EQ(items[0].Checksum, "c1");
    EXPECT_EQ(items[0].DisplayName, "A");
    EXPECT_EQ(items[0].UpdatedAt, "2024-01-02T03:04:05+08:00");
    EXPECT_EQ(items[0].Repo, "main");
    EXPECT_EQ(items[0].Description, "d");
    EXPECT_EQ(items[1].Kind, "scenario");
    EXPECT_EQ(items[1].PluginVersion, "2.0");
    EXPECT_EQ(items[1].Author, "");
    EXPECT_EQ(items[1].CreatedAt, "");
}

TEST(Digest, UnreadableFilesCountAsEmptyAndBadEntriesAreLeftOut) {
    TempDir dir;
    EXPECT_THAT(readDigestFile(dir / "missing"), IsEmpty());
    EXPECT_THAT(readDigestFile(dir.Write("text", "not json")), IsEmpty());
    EXPECT_THAT(readDigestFile(dir.Write("array", "[1,2]")), IsEmpty());
    EXPECT_THAT(InstalledTemplatesFromDigest(dir.path()), IsEmpty());

    auto mixed = readDigestFile(dir.Write(
        "mixed", R"({"ok|1":{"name":"ok","checksum":"c"},"bad|1":{"Name":3},"worse|1":"x"})"));
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed.at("ok|1").Checksum, "c");
}

TEST(Digest, WriteFailureLeavesThePreviousFile) {
    TempDir dir;
    // A name with no room left for the temporary file's suffix makes the
    // write fail.
    const std::string name = "t/" + std::string(250, 'd');
    dir.Write(name, "previous");
    DigestEntry entry;
    entry.Name = "a";
    writeDigestFile(dir / name, Digest{{"a|1", entry}});
    EXPECT_EQ(dir.Read(name), "previous");
}

TEST(ArchiveBase, SplitsNameAndVersion) {
    auto ok = parseNamePluginVersionFromArchiveBase("demo", "demo-1.0.0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "demo");
    EXPECT_EQ(ok->second, "1.0.0");
    auto longer = parseNamePluginVersionFromArchiveBase("demo", "demo-extra-1.0");
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->second, "extra-1.0");

    auto empty = parseNamePluginVersionFromArchiveBase("demo", "demo-");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty plugin version");
    auto other = parseNamePluginVersionFromArchiveBase("demo", "demox-1.0");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "prefix mismatch");
}

TEST(Install, ReplacesAReadOnlyArchiveAndAStaleTemporaryFile) {
    TempDir dir;
    ASSERT_TRUE(installPlugin("one", "p", "1.0", dir.path()));
    EXPECT_EQ(dir.Mode("template/plugins/p-1.0.tar.gz"), 0444u);
    // A read-only leftover of an interrupted install.
    dir.Write("template/plugins/p-1.0.tar.gz.tmp", "stale");
    ::chmod((dir / "template/plugins/p-1.0.tar.gz.tmp").c_str(), 0444);

    ASSERT_TRUE(installPlugin("two", "p", "1.0", dir.path()));
    EXPECT_EQ(dir.Read("template/plugins/p-1.0.tar.gz"), "two");
    EXPECT_EQ(dir.Mode("template/plugins/p-1.0.tar.gz"), 0444u);
    EXPECT_FALSE(std::filesystem::exists(dir / "template/plugins/p-1.0.tar.gz.tmp"));

    ASSERT_TRUE(installScenario("name: s\n", "s", "", dir.path()));
    EXPECT_EQ(dir.Read("template/scenarios/s-latest.yaml"), "name: s\n");
    EXPECT_EQ(dir.Mode("template/scenarios/s-latest.yaml"), 0600u);
    EXPECT_EQ(dir.Mode("template/scenarios"), 0700u);
}

TEST(Install, ConcurrentInstallsOfOneTemplateAllSucceed) {
    TempDir dir;
    constexpr int kWriters = 8;
    // Large enough that the writes overlap.
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i) {
        contents.push_back(std::string(1 << 20, static_cast<char>('a' + i)));
    }
    std::vector<std::string> failures(kWriters);
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                for (int round = 0; round < 5; ++round) {
                    auto plugin = installPlugin(contents[i], "p", "1.0", dir.path());
                    auto scenario = installScenario(contents[i], "s", "1.0", dir.path());
                    Digest digest;
                    DigestEntry entry;
                    entry.Name = std::string(1, static_cast<char>('a' + i));
                    digest[DigestKey("p", "1.0")] = entry;
                    writeDigestFile(storage::Layout(dir.path()).TemplateDigest(), digest);
                    if (!plugin || !scenario) {
                        failures[i] =
                            !plugin ? plugin.error().message() : scenario.error().message();
                        return;
                    }
                }
            });
        }
    }
    EXPECT_THAT(failures, ::testing::Each(""));
    // Whoever wrote last, each file holds one writer's whole content.
    EXPECT_THAT(contents, ::testing::Contains(dir.Read("template/plugins/p-1.0.tar.gz")));
    EXPECT_THAT(contents, ::testing::Contains(dir.Read("template/scenarios/s-1.0.yaml")));
    EXPECT_EQ(readDigestFile(storage::Layout(dir.path()).TemplateDigest()).size(), 1u);
    // No temporary file is left behind.
    for (const auto* folder : {"template/plugins", "template/scenarios", "template"}) {
        auto entries = base::ListDir(dir / folder);
        ASSERT_TRUE(entries);
        for (const auto& entry : *entries) {
            EXPECT_EQ(entry.name.find(".tmp"), std::string::npos) << folder << "/" << entry.name;
        }
    }
}

TEST(Install, ReportsAnUncreatableDirectory) {
    TempDir dir;
    dir.Write("template/plugins", "a file in the way");
    auto st = installPlugin("x", "p", "1.0", dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to create plugins directory: mkdir " + (dir / "template/plugins").string() +
                  ": not a directory");
}

} // namespace
} // namespace dorvane::templates
