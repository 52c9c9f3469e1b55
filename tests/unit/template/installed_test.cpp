/*
 * Runs the digest functions, the archive name parser, the plugin archive checks and the install
 * functions against throwaway directories. Tests build plugin archives in memory, pass a TempDir
 * as the base directory, and then read back bytes, permission bits and directory listings. Each
 * test that touches the disk owns its folder, so no files are shared; the plugin archive limits
 * are process-wide, so the test that changes them puts the old values back. Error texts are
 * compared literally, which makes the wording of messages part of what is pinned here.
 */
#include "base/files.hpp"
#include "base/hash.hpp"
#include "plugin/plugin_fixture.hpp"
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
using testing::MetaYAML;
using testing::PluginArchive;
using testing::TempDir;

// A plugin archive for `name` and `version` whose bytes differ with `tag`.
std::string
archiveOf(const std::string& name, const std::string& version, const std::string& tag = "") {
    // The tag becomes a YAML comment in workspace/site.yml. It changes the archive's bytes and
    // checksum but leaves meta.yaml alone, so archives tagged "one" and "two" both still match the
    // name and version they were built for.
    return PluginArchive(MetaYAML(name, version), {{"workspace/site.yml", "# " + tag + "\n"}});
}

// The file is compared as one string, so key order, field order, two-space indentation and the
// missing newline at the end are all fixed by this test.
TEST(Digest, WritesKeysInOrderAndLeavesOutEmptyOptionalFields) {
    TempDir dir;
    Digest digest;
    // Inserted out of order, b before a, to show that the output follows the keys. The second and
    // the last field are DisplayName and Description: both are empty for b and missing from its
    // expected text, while a has both.
    digest["b|2.0"] = {"b", "", "scenario", "c2", "2.0", "main", "2024-01-02T03:04:05Z", ""};
    digest["a|1.0"] = {"a", "A", "plugin", "c1", "1.0", "main", "2024-01-02T03:04:05+08:00", "d"};
    // The directory t does not exist yet, so the write has to create it, which is why its mode is
    // checked along with the file's.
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

    // Reading back spreads the digest over other field names: Checksum fills both ID and Checksum,
    // and InstalledAt becomes UpdatedAt. Items come in key order, so index 0 is a|1.0.
    auto items = InstalledTemplatesFromDigest(dir / "t" / "digest");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].ID, "c1");
    EXPECT_EQ(items[0].Checksum, "c1");
    EXPECT_EQ(items[0].DisplayName, "A");
    // The +08:00 offset comes back as it was written, without conversion to UTC.
    EXPECT_EQ(items[0].UpdatedAt, "2024-01-02T03:04:05+08:00");
    EXPECT_EQ(items[0].Repo, "main");
    EXPECT_EQ(items[0].Description, "d");
    EXPECT_EQ(items[1].Kind, "scenario");
    EXPECT_EQ(items[1].PluginVersion, "2.0");
    // The digest has no author and no creation time, so both stay empty; InstalledAt is not used
    // as a substitute for CreatedAt.
    EXPECT_EQ(items[1].Author, "");
    EXPECT_EQ(items[1].CreatedAt, "");
}

TEST(Digest, UnreadableFilesCountAsEmptyAndBadEntriesAreLeftOut) {
    TempDir dir;
    // Four kinds of unusable input give an empty result instead of an error: a missing file, text
    // that is not JSON, JSON that is not an object, and a directory where a file is expected.
    EXPECT_THAT(readDigestFile(dir / "missing"), IsEmpty());
    EXPECT_THAT(readDigestFile(dir.Write("text", "not json")), IsEmpty());
    EXPECT_THAT(readDigestFile(dir.Write("array", "[1,2]")), IsEmpty());
    EXPECT_THAT(InstalledTemplatesFromDigest(dir.path()), IsEmpty());

    // One bad entry does not spoil the others. The entry ok|1 is read although its keys are in
    // lower case, bad|1 has a number where a string belongs, and worse|1 is no object at all, so
    // only the first is left.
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
    // A name of 250 characters still fits the usual limit of 255 for one path component, so this
    // plain write works, while the same name with a longer suffix does not fit.
    dir.Write(name, "previous");
    DigestEntry entry;
    entry.Name = "a";
    // The outcome is judged by the file alone. Had the digest been written straight into the
    // target, the write would have succeeded and "previous" would be gone.
    writeDigestFile(dir / name, Digest{{"a|1", entry}});
    EXPECT_EQ(dir.Read(name), "previous");
}

TEST(ArchiveBase, SplitsNameAndVersion) {
    auto ok = parseNamePluginVersionFromArchiveBase("demo", "demo-1.0.0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, "demo");
    EXPECT_EQ(ok->second, "1.0.0");
    // The plugin name is an argument because hyphens occur in names and versions alike.
    // "demo-extra-1.0" read for demo gives the version "extra-1.0", although it could just as well
    // be demo-extra at 1.0; the caller has to settle which one is meant.
    auto longer = parseNamePluginVersionFromArchiveBase("demo", "demo-extra-1.0");
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->second, "extra-1.0");

    auto empty = parseNamePluginVersionFromArchiveBase("demo", "demo-");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty plugin version");
    // "demox-1.0" begins with demo, but not with demo and a hyphen, so it belongs to another
    // plugin.
    auto other = parseNamePluginVersionFromArchiveBase("demo", "demox-1.0");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "prefix mismatch");
}

TEST(Install, ReplacesAReadOnlyArchiveAndAStaleTemporaryFile) {
    TempDir dir;
    const std::string one = archiveOf("p", "1.0", "one");
    const std::string two = archiveOf("p", "1.0", "two");
    ASSERT_TRUE(installPlugin(one, "p", "1.0", dir.path()));
    // The installed archive is read-only even for its owner, so the second install below has to
    // put a new file in its place and cannot count on opening the old one for writing.
    EXPECT_EQ(dir.Mode("template/plugins/p-1.0.tar.gz"), 0444u);
    // A read-only leftover of an interrupted install.
    dir.Write("template/plugins/p-1.0.tar.gz.tmp", "stale");
    ::chmod((dir / "template/plugins/p-1.0.tar.gz.tmp").c_str(), 0444);

    // Same name and version with other bytes, hence the same target path. The read-only leftover
    // must neither block the install nor survive it.
    ASSERT_TRUE(installPlugin(two, "p", "1.0", dir.path()));
    EXPECT_EQ(dir.Read("template/plugins/p-1.0.tar.gz"), two);
    EXPECT_EQ(dir.Mode("template/plugins/p-1.0.tar.gz"), 0444u);
    EXPECT_FALSE(std::filesystem::exists(dir / "template/plugins/p-1.0.tar.gz.tmp"));

    // An empty version turns into "latest" in the file name. Scenario files keep mode 0600, so
    // their owner can still write them, unlike archives at 0444.
    ASSERT_TRUE(installScenario("name: s\n", "s", "", dir.path()));
    EXPECT_EQ(dir.Read("template/scenarios/s-latest.yaml"), "name: s\n");
    EXPECT_EQ(dir.Mode("template/scenarios/s-latest.yaml"), 0600u);
    EXPECT_EQ(dir.Mode("template/scenarios"), 0700u);
}

// Eight writers run up to five rounds each against the same three targets: one archive, one
// scenario and one digest. If they shared a temporary file without coordination, one could rename
// or truncate what another had half written, so the end of the test looks for whole contents and
// leftovers.
TEST(Install, ConcurrentInstallsOfOneTemplateAllSucceed) {
    TempDir dir;
    constexpr int kWriters = 8;
    // Large enough that the writes overlap.
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i) {
        // The tag is one letter repeated 1,048,576 times, from 'a' for writer 0 to 'h' for writer
        // 7, so the final content can be matched to a single writer.
        contents.push_back(archiveOf("p", "1.0", std::string(1 << 20, static_cast<char>('a' + i))));
    }
    // One slot per writer, sized before the threads start. Each thread touches only its own
    // element, so no lock is needed as long as the vector does not grow meanwhile.
    std::vector<std::string> failures(kWriters);
    {
        // A jthread joins in its destructor, so leaving this inner block waits for all writers.
        // The checks that follow therefore read finished files and read failures without a race.
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            // The rest is captured by reference and outlives the writers, which are joined first.
            writers.emplace_back([&, i] {
                for (int round = 0; round < 5; ++round) {
                    auto plugin = installPlugin(contents[i], "p", "1.0", dir.path());
                    // Scenario files are not checked as archives are.
                    auto scenario = installScenario(contents[i], "s", "1.0", dir.path());
                    Digest digest;
                    DigestEntry entry;
                    entry.Name = std::string(1, static_cast<char>('a' + i));
                    // All writers use one key with different names, so the last digest holds a
                    // single entry whoever wrote it.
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
    // An unreadable digest would count as empty, so a size of 1 also shows that the last write
    // left valid JSON.
    EXPECT_EQ(readDigestFile(storage::Layout(dir.path()).TemplateDigest()).size(), 1u);
    // No temporary file is left behind.
    for (const auto* folder : {"template/plugins", "template/scenarios", "template"}) {
        auto entries = base::ListDir(dir / folder);
        ASSERT_TRUE(entries);
        for (const auto& entry : *entries) {
            // The search covers the whole name, so p-1.0.tar.gz.tmp is caught, and so is a name
            // with something more after .tmp.
            EXPECT_EQ(entry.name.find(".tmp"), std::string::npos) << folder << "/" << entry.name;
        }
    }
}

TEST(Install, ReportsAnUncreatableDirectory) {
    TempDir dir;
    // A plain file occupies the path where the plugins directory belongs, so creating the
    // directory fails. The message has to give the step, the full path and the system's reason.
    dir.Write("template/plugins", "a file in the way");
    auto st = installPlugin(archiveOf("p", "1.0"), "p", "1.0", dir.path());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to create plugins directory: mkdir " + (dir / "template/plugins").string() +
                  ": not a directory");
}

// Each check runs on bytes and on a file alike, before anything is written.
struct CheckCase {
    std::string name;
    std::string archive;
    // The name and version asked for, which may differ from what the archive's own meta.yaml says.
    std::string itemName;
    std::string itemVersion;
    std::string error; // "" = accepted
};

class CheckArchive : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckArchive, RefusesWhatTheCatalogueCouldNotServe) {
    TempDir dir;
    const auto& c = GetParam();
    // Low limits keep the oversized case small. Its entry of 5000 bytes is past the 4096 for one
    // entry but by itself under the total of 8192, so the entry limit is the one that answers.
    const archive::Limits limits{.EntrySize = 4096, .TotalSize = 8192, .Entries = 10};
    auto fromBytes = CheckPluginArchive(c.archive, c.itemName, c.itemVersion, dir.path(), limits);
    // The file is called "download", so the check cannot take name or version from the path and
    // has to use the arguments.
    auto file = dir.Write("download", c.archive);
    auto fromFile = CheckPluginArchiveFile(file, c.itemName, c.itemVersion, dir.path(), limits);
    for (const auto* result : {&fromBytes, &fromFile}) {
        if (c.error.empty()) {
            EXPECT_TRUE(*result) << result->error().message();
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().message(), c.error);
        }
    }
}

// Each refusal starts with the requested name and version and then gives the cause. An archive of
// q asked for as p fails by name, 1.1 asked for as 1.0 fails by version, but a request for
// "latest" accepts an archive that says 2.3. The closing lambda makes the case name the test name,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    CheckArchive,
    ::testing::Values(
        CheckCase{"matching", archiveOf("p", "1.0"), "p", "1.0", ""},
        CheckCase{"unversioned_item_takes_any_version", archiveOf("p", "2.3"), "p", "latest", ""},
        CheckCase{"other_name",
                  archiveOf("q", "1.0"),
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: its meta.yaml names plugin \"q\" version "
                  "\"1.0\""},
        CheckCase{"other_version",
                  archiveOf("p", "1.1"),
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: its meta.yaml names plugin \"p\" version "
                  "\"1.1\""},
        CheckCase{"broken_meta",
                  PluginArchive("baseinfo: {name: p}"),
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: pluginVersion is required"},
        CheckCase{"no_meta",
                  testing::BuildTarGz({testing::File("p/site.yml", "")}),
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: meta.yaml not found in archive"},
        CheckCase{"not_an_archive",
                  "plugin bytes",
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: failed to create gzip reader: gzip: invalid "
                  "header"},
        // The check reads the whole archive: an entry after meta.yaml counts.
        CheckCase{"entry_after_meta_over_the_limit",
                  PluginArchive(MetaYAML("p", "1.0"), {{"big", std::string(5000, '0')}}),
                  "p",
                  "1.0",
                  "refusing plugin archive p-1.0: entry \"plugin/big\" is 5000 bytes, more than "
                  "the 4096 bytes one entry may hold (server.limits.archive_entry_size)"}),
    [](const auto& p) { return p.param.name; });

// Two items with byte-identical archives would give two archives one plugin
// ID, which the catalogue cannot serve: the second install is refused and
// the first archive stays. The file an install replaces does not count.
TEST(Install, RefusesAnArchiveWhosePluginIDIsTaken) {
    TempDir dir;
    // The same bytes serve all three installs. The plugin ID is the first 12 hex digits of their
    // SHA-256, so it is the same whatever file name they are stored under.
    const std::string bytes = archiveOf("p", "1.0");
    ASSERT_TRUE(installPlugin(bytes, "p", "1.0", dir.path()));
    ASSERT_TRUE(installPlugin(bytes, "p", "1.0", dir.path())) << "replacing itself";

    // A request for "latest" matches an archive of any version, so the ID is the only thing left
    // to object to. Asking for 2.0 would also clash with the 1.0 in meta.yaml.
    auto second = installPlugin(bytes, "p", "latest", dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "plugin ID collision: " + base::Sha256Hex(bytes).substr(0, 12) +
                  " is already used by p-1.0.tar.gz");
    EXPECT_FALSE(std::filesystem::exists(dir / "template/plugins/p-latest.tar.gz"));
    EXPECT_EQ(dir.Read("template/plugins/p-1.0.tar.gz"), bytes);
}

TEST(Install, AppliesTheConfiguredLimits) {
    TempDir dir;
    const archive::Limits before = PluginArchiveLimits();
    SetPluginArchiveLimits({.EntrySize = 100, .TotalSize = 1000, .Entries = 100});
    // The pad entry has 101 bytes, one more than EntrySize allows.
    auto refused =
        installPlugin(PluginArchive(MetaYAML("p", "1.0"), {{"pad", std::string(101, 'x')}}),
                      "p",
                      "1.0",
                      dir.path());
    // Restored before the first assertion, because a failing ASSERT_FALSE returns from the test at
    // once. A restore placed after it would be skipped and later tests would run with the limit of
    // 100 bytes.
    SetPluginArchiveLimits(before);
    ASSERT_FALSE(refused);
    // The ending names the setting that was exceeded, so a refusal for another reason does not
    // pass.
    EXPECT_TRUE(refused.error().message().ends_with("(server.limits.archive_entry_size)"))
        << refused.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "template/plugins/p-1.0.tar.gz"));
}

} // namespace
} // namespace dorvane::templates
