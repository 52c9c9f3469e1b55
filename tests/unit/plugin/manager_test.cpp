/*
 * Exercises the plugin catalogue against real archives in a temporary directory, covering listing,
 * lookup by name or ID prefix, rescans and log output. An ID is the first 12 hex digits of the
 * archive's SHA-256, so tests work out the expected ID from the bytes they write. A test installs
 * archives and opens a manager, which scans them; some then change the directory and look again,
 * using the hash and read counters to see what was reused. Other tests parse definitions straight
 * from YAML, fetch a plugin through a fake repository, and split name-version text.
 */
#include "base/hash.hpp"
#include "models/ambiguous_id_error.hpp"
#include "plugin/definition.hpp"
#include "plugin/manager.hpp"
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <tuple>

namespace dorvane::plugin {
namespace {

namespace fs = std::filesystem;
using testing::MetaYAML;
using testing::PluginArchive;

// gtest builds a new fixture for each test, so archives and log lines do not carry over from one
// to the next.
class Catalogue : public ::testing::Test {
protected:
    fs::path base() const { return tmp / "base"; }
    // Created by install(), not by the fixture. Tests that open a manager first rely on opening to
    // succeed without it.
    fs::path pluginsDir() const { return base() / "template" / "plugins"; }

    // Writes `bytes` as plugins/<file> and returns the plugin ID it must get.
    std::string install(const std::string& file, const std::string& bytes, bool old = true) {
        fs::create_directories(pluginsDir());
        auto path = tmp.Write(fs::relative(pluginsDir() / file, tmp.path()).string(), bytes);
        // A modification time in the past lets the manager trust its cached digest. A file left
        // fresh is hashed again by the next scan, which would change the counts some tests check.
        if (old) {
            testing::Backdate(path);
        }
        // The ID depends on the bytes alone, so the same bytes under two file names give the same
        // ID.
        return base::Sha256Hex(bytes).substr(0, 12);
    }

    // Opening also scans, so callers can list plugins straight away. A failed open is recorded and
    // gives null, which callers ASSERT on because this function cannot stop the test itself.
    std::shared_ptr<PluginManagerImpl> open() {
        auto manager = NewPluginManagerWithExtractor(
            base().string(), std::make_shared<archive::DefaultArchiveExtractor>());
        EXPECT_TRUE(manager) << manager.error().message();
        return manager ? *manager : nullptr;
    }

    testing::TempDir tmp;
    // In place before a test opens its manager, so warnings from the first scan are captured as
    // well.
    testing::CapturedLog logs{"json"};
};

TEST_F(Catalogue, ListsOnlyValidArchivesAndWarnsAboutTheRest) {
    // One good archive stands beside four entries that must not be listed: a wrong extension, a
    // directory named like an archive, an archive without meta.yaml and a file that is not gzip.
    std::string id = install("a.tar.gz", PluginArchive(MetaYAML("alpha", "1.0.0")));
    install("b.txt", PluginArchive(MetaYAML("beta", "1.0.0")));
    fs::create_directories(pluginsDir() / "c.tar.gz");
    install("d.tar.gz", testing::BuildTarGz({testing::File("plugin/readme", "no definition")}));
    install("e.tar.gz", "not gzip at all");

    auto manager = open();
    ASSERT_TRUE(manager);
    auto list = manager->ListPlugins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, id);
    EXPECT_EQ(list[0].BaseInfo.Name, "alpha");

    auto warnings = logs.With("Failed to load plugin from archive");
    // Two warnings for four bad entries: the .txt file and the directory are passed over silently.
    // The indexes below rely on archives being read in file-name order.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["level"], "warn");
    EXPECT_EQ(warnings[0]["archive"], "d.tar.gz");
    EXPECT_EQ(warnings[0]["error"], "meta.yaml not found in archive");
    EXPECT_EQ(warnings[1]["archive"], "e.tar.gz");
    // The prefix alone is compared, since the text after it comes from the layer below.
    EXPECT_TRUE(
        warnings[1]["error"].get<std::string>().starts_with("failed to create gzip reader: "))
        << warnings[1];
}

struct DefinitionCase {
    std::string name;
    std::string meta;
    std::string error; // empty: loads
};

class LoadDefinition : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(LoadDefinition, ChecksInOrder) {
    auto loaded = LoadDefinitionFromYAML(GetParam().meta);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(loaded) << loaded.error().message();
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), GetParam().error);
    }
}

// Rows that lack several things pin the order of the checks. no_version also has no description
// and no actions, yet the version must be reported; name_checked_first lacks everything and must
// report the name. An actions map that is present but empty counts as having no action.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    LoadDefinition,
    ::testing::Values(
        DefinitionCase{"valid", MetaYAML("p", "1"), ""},
        DefinitionCase{"no_name", "baseinfo: {pluginVersion: '1'}", "plugin name is required"},
        DefinitionCase{"no_version", "baseinfo: {name: p}", "pluginVersion is required"},
        DefinitionCase{"no_description",
                       "baseinfo: {name: p, pluginVersion: '1'}\nrun: {actions: {a: {}}}",
                       "plugin description is required"},
        DefinitionCase{"empty_actions",
                       "baseinfo: {name: p, pluginVersion: '1', description: d}\n"
                       "run: {executorType: ansible, actions: {}}",
                       "plugin must have at least one action"},
        DefinitionCase{"name_checked_first", "run: {actions: {}}", "plugin name is required"}),
    [](const auto& param) { return param.param.name; });

// The YAML layer's own wording follows the prefix; only the prefix is ours.
TEST(LoadDefinitionErrors, KeepTheParsePrefix) {
    // "- a list" is well-formed YAML, so the prefix must cover a document of the wrong shape as
    // well as broken syntax.
    for (std::string_view meta : {"baseinfo: [unclosed", "- a list", "\t:\n\x01"}) {
        auto loaded = LoadDefinitionFromYAML(meta);
        ASSERT_FALSE(loaded) << meta;
        EXPECT_TRUE(loaded.error().message().starts_with("failed to parse meta.yaml: "))
            << loaded.error().message();
    }
}

// Every prefix of a valid document, and bytes that are not text at all,
// come back as an error value (or a definition), never as an exception.
TEST(LoadDefinitionErrors, AnyBytesGiveAValue) {
    // The nested settings make some of the cuts below fall inside maps and lists.
    std::string meta = MetaYAML("p", "1", "settings:\n  could: [{key: k, default: {a: [1, 2]}}]\n");
    // The bound is inclusive, so both the empty text and the whole document are tried. Results are
    // dropped, as success and error are equally acceptable here.
    for (std::size_t n = 0; n <= meta.size(); ++n) {
        EXPECT_NO_THROW(std::ignore = LoadDefinitionFromYAML(std::string_view(meta).substr(0, n)));
    }
    std::string junk;
    for (int i = 0; i < 4096; ++i) {
        // 131 is odd, so the sequence 7, 138, 13, 144 and so on passes through all 256 byte values
        // before repeating. The 4096 steps cover them 16 times, zero bytes included.
        junk.push_back(static_cast<char>((i * 131 + 7) % 256));
    }
    EXPECT_NO_THROW(std::ignore = LoadDefinitionFromYAML(junk));
    // Ten thousand unclosed lists test nesting depth, which could exhaust the stack of a parser
    // that recurses without a limit.
    EXPECT_NO_THROW(std::ignore = LoadDefinitionFromYAML(std::string(10000, '[')));
}

TEST_F(Catalogue, AppliesDefaultsAndReplacesTheWrittenID) {
    // The written id has the 12 hex digits of a real one, so it could pass for genuine if the
    // manager kept it. The digest must replace it.
    std::string id = install("p.tar.gz",
                             PluginArchive(MetaYAML("p",
                                                    "1.0",
                                                    "id: deadbeefcafe\n"
                                                    "precondition: {os: linux}\n")));
    auto manager = open();
    ASSERT_TRUE(manager);
    auto found = manager->GetPlugin("p", "1.0");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)->ID, id);
    EXPECT_EQ((*found)->Kind, "plugin");
    EXPECT_EQ((*found)->SchemaVersion, "v1");
    EXPECT_FALSE((*found)->Settings.has_value());
    auto info = manager->GetPluginInfo("p", "1.0");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ID, id);
    // p lives in a file without its version in the name, so the manager must remember the real
    // path. The unknown q gets a path built from name and version instead, whether or not such a
    // file exists.
    EXPECT_EQ(manager->getPluginArchivePath("p", "1.0"), (pluginsDir() / "p.tar.gz").string());
    EXPECT_EQ(manager->getPluginArchivePath("q", "2"), (pluginsDir() / "q-2.tar.gz").string());
    EXPECT_EQ(manager->GetPluginInfo("q", "2").error().message(), "plugin info not found: q-2");
}

TEST_F(Catalogue, FindsMetaYAMLAtAnyDepthAndTakesTheFirst) {
    // Position in the archive decides, not depth: "deep" comes before the top-level meta.yaml and
    // wins. The .bak entry ahead of both shows that the file name must match in full.
    install("deep.tar.gz",
            testing::BuildTarGz({testing::File("x/meta.yaml.bak", "junk"),
                                 testing::File("x/y/z/meta.yaml", MetaYAML("deep", "2")),
                                 testing::File("meta.yaml", MetaYAML("shallow", "3"))}));
    auto manager = open();
    ASSERT_TRUE(manager);
    auto list = manager->ListPlugins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].BaseInfo.Name, "deep");
}

// A copied archive gives two archives one ID: neither is served and lookups
// of that plugin say why, while every other plugin keeps working, also for
// a catalogue opened afresh (a restarting server).
TEST_F(Catalogue, ArchivesSharingAnIDAreLeftOutAndTheRestServed) {
    std::string bytes = PluginArchive(MetaYAML("p", "1"));
    std::string id = install("a.tar.gz", bytes);
    auto manager = open();
    ASSERT_TRUE(manager);
    // The copy arrives after the manager has scanned, so this manager meets the collision on a
    // rescan, while the one opened in the second round meets it in its first scan.
    install("b.tar.gz", bytes);
    std::string other = install("c.tar.gz", PluginArchive(MetaYAML("later", "1")));
    const std::string reason =
        "plugin ID collision: " + id + " is used by both a.tar.gz and b.tar.gz";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto catalogue = round == 0 ? manager : open();
        ASSERT_TRUE(catalogue);
        // The collision does not fail discovery as a whole. The result holds the one plugin whose
        // ID is not shared.
        auto found = catalogue->DiscoverPlugins();
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].ID, other);
        EXPECT_TRUE(catalogue->GetPlugin("later", "1"));
        EXPECT_TRUE(catalogue->GetPluginByID(other.substr(0, 4)));

        auto byName = catalogue->GetPlugin("p", "1");
        ASSERT_FALSE(byName);
        EXPECT_EQ(byName.error().message(), reason);
        // A prefix of a withheld ID gives the collision as the reason, not a plain "not found".
        auto byID = catalogue->GetPluginByID(id.substr(0, 6));
        ASSERT_FALSE(byID);
        EXPECT_EQ(byID.error().message(), reason);
        auto info = catalogue->GetPluginInfo("p", "1");
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), reason);
    }
    // Logged when found, not on every rescan of the same directory.
    ASSERT_TRUE(manager->DiscoverPlugins());
    auto logged = logs.With("Plugin archives share one plugin ID; none of them is served");
    ASSERT_EQ(logged.size(), 2u); // one per catalogue
    EXPECT_EQ(logged[0]["archives"], "a.tar.gz and b.tar.gz");

    // Removing the copy brings the plugin back.
    fs::remove(pluginsDir() / "b.tar.gz");
    // No explicit rescan is needed: p is not being served, so the lookup misses and reads the
    // directory again.
    auto back = manager->GetPlugin("p", "1");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->ID, id);
}

TEST_F(Catalogue, MetaYAMLIsReadWithinTheArchiveLimits) {
    // The oversized entry comes before meta.yaml, so the limit applies to an entry that is merely
    // passed on the way. The archive is then refused although its meta.yaml is small.
    install("big.tar.gz",
            testing::BuildTarGz({testing::File("p/pad", std::string(2000, '0')),
                                 testing::File("p/meta.yaml", MetaYAML("big", "1"))}));
    std::string small = install("small.tar.gz", PluginArchive(MetaYAML("small", "1")));
    // open() takes no limits, so the manager is built directly. Of the three limits, the 1000
    // bytes per entry is the one that the 2000-byte pad exceeds.
    auto manager = NewPluginManagerWithExtractor(
        base().string(),
        std::make_shared<archive::DefaultArchiveExtractor>(),
        archive::Limits{.EntrySize = 1000, .TotalSize = 4000, .Entries = 10});
    ASSERT_TRUE(manager) << manager.error().message();
    auto list = (*manager)->ListPlugins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, small);
    auto warnings = logs.With("Failed to load plugin from archive");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["error"],
              "entry \"p/pad\" is 2000 bytes, more than the 1000 bytes one entry may hold "
              "(server.limits.archive_entry_size)");
}

TEST_F(Catalogue, SameNameAndVersionInTwoArchivesLetsTheLaterWin) {
    // The trailing YAML comments change the bytes and so the IDs, while name and version stay
    // equal. This is therefore a replacement, not an ID collision.
    std::string first = install("a.tar.gz", PluginArchive(MetaYAML("p", "1", "# first\n")));
    std::string second = install("b.tar.gz", PluginArchive(MetaYAML("p", "1", "# second\n")));
    auto manager = open();
    ASSERT_TRUE(manager);
    ASSERT_EQ(manager->ListPlugins().size(), 1u);
    // The ID of the archive that lost still resolves, but it leads to the definition that won, so
    // the ID returned differs from the one asked for.
    auto byOld = manager->GetPluginByID(first);
    ASSERT_TRUE(byOld) << byOld.error().message();
    EXPECT_EQ((*byOld)->ID, second);
    EXPECT_EQ(manager->getPluginArchivePath("p", "1"), (pluginsDir() / "b.tar.gz").string());
}

TEST_F(Catalogue, IDPrefixesResolveByteWise) {
    // Two plugins whose IDs share their first two hex digits.
    std::map<std::string, std::pair<std::string, std::string>> byPrefix;
    std::string a;
    std::string b;
    // Builds p0, p1 and so on until two IDs share their first two digits. Two hex digits allow 256
    // prefixes, so the loop ends after at most 257 archives.
    for (int i = 0; a.empty(); ++i) {
        std::string bytes = PluginArchive(MetaYAML("p" + std::to_string(i), "1"));
        std::string id = base::Sha256Hex(bytes).substr(0, 12);
        // try_emplace leaves an existing entry alone, so on a repeat the iterator still points at
        // the earlier ID and bytes, which are then installed as the other half of the pair.
        auto [it, fresh] = byPrefix.try_emplace(id.substr(0, 2), id, bytes);
        if (!fresh) {
            install("a.tar.gz", it->second.second);
            install("b.tar.gz", bytes);
            // A non-empty a is also what ends the loop.
            a = it->second.first;
            b = id;
        }
    }
    auto manager = open();
    ASSERT_TRUE(manager);

    // The shared two digits and the empty prefix must both match the two plugins. An empty prefix
    // is reported as ambiguous, not refused as missing input.
    for (std::string prefix : {a.substr(0, 2), std::string()}) {
        auto ambiguous = manager->GetPluginByID(prefix);
        ASSERT_FALSE(ambiguous);
        const auto* payload = ambiguous.error().As<models::AmbiguousIDError>();
        ASSERT_NE(payload, nullptr) << ambiguous.error().message();
        EXPECT_EQ(payload->Input, prefix);
        ASSERT_EQ(payload->Matches.size(), 2u);
        std::vector<std::string> ids{payload->Matches[0].ID, payload->Matches[1].ID};
        // Sorting both sides keeps the test independent of the order in which matches are
        // reported.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
        EXPECT_EQ(payload->Matches[0].Kind, "plugin");
    }

    auto unique = manager->GetPluginByID(a);
    ASSERT_TRUE(unique) << unique.error().message();
    EXPECT_EQ((*unique)->ID, a);

    std::string upper = a;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // An ID made up of digits alone has no upper-case form, and looking it up would succeed, so
    // the check is skipped in that case.
    if (upper != a) {
        auto none = manager->GetPluginByID(upper);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "plugin with ID " + upper + " not found");
        // A miss must stay distinguishable from an ambiguous prefix by its error type, not just by
        // its text.
        EXPECT_FALSE(none.error().Is<models::AmbiguousIDError>());
        auto logged = logs.With("Plugin with ID not found");
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back()["plugin_id"], upper);
    }
}

TEST_F(Catalogue, AmbiguityNamesPluginsByDisplayName) {
    install("a.tar.gz", PluginArchive(MetaYAML("a", "1", "") + ""));
    // This definition has a display name that differs from its name, so the result shows which of
    // the two is reported.
    install("b.tar.gz",
            PluginArchive("baseinfo: {name: b, pluginVersion: '1', description: d, displayName: "
                          "Bee}\nrun: {actions: {x: {}}}"));
    auto manager = open();
    ASSERT_TRUE(manager);
    // The empty prefix matches both plugins, which forces an ambiguity without a search for
    // related digests.
    auto ambiguous = manager->GetPluginByID("");
    ASSERT_FALSE(ambiguous);
    const auto* payload = ambiguous.error().As<models::AmbiguousIDError>();
    ASSERT_NE(payload, nullptr);
    std::vector<std::string> names;
    for (const auto& m : payload->Matches) {
        names.push_back(m.Name);
    }
    std::sort(names.begin(), names.end());
    // Upper case sorts before lower case in a byte-wise comparison, so Bee comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"Bee", "a"}));
}

TEST_F(Catalogue, NameLookupRescansOnAMiss) {
    auto manager = open();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->ListPlugins().empty());

    // This miss also rescans, but there is nothing to find yet. The error names both the plugin
    // and the version asked for.
    auto missing = manager->GetPlugin("p", "1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "plugin p pluginVersion 1 not found");

    std::string id = install("p-1.tar.gz", PluginArchive(MetaYAML("p", "1")));
    EXPECT_TRUE(manager->ListPlugins().empty()) << "listing must not rescan";
    auto found = manager->GetPlugin("p", "1");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)->ID, id);
    // The rescan caused by the lookup updates the shared tables, so the plugin now shows up in a
    // plain listing too.
    EXPECT_EQ(manager->ListPlugins().size(), 1u);
}

TEST_F(Catalogue, AnUnreadableDirectoryEmptiesTheCatalogue) {
    install("p.tar.gz", PluginArchive(MetaYAML("p", "1")));
    auto manager = open();
    ASSERT_TRUE(manager);
    // Taken while the directory still exists, so it can be read after the tables have been
    // emptied.
    PluginDefinitionPtr held = *manager->GetPlugin("p", "1");
    fs::remove_all(pluginsDir());

    auto found = manager->DiscoverPlugins();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().message().starts_with("failed to read plugins directory: "))
        << found.error().message();
    // A failed read does not leave the last good list in place: the catalogue is empty afterwards.
    EXPECT_TRUE(manager->ListPlugins().empty());
    // A definition handed out earlier outlives the tables it came from.
    EXPECT_EQ(held->BaseInfo.Name, "p");
}

TEST_F(Catalogue, RescansReuseDigestsOfUnchangedArchives) {
    std::string a = install("a.tar.gz", PluginArchive(MetaYAML("a", "1")));
    install("b.tar.gz", PluginArchive(MetaYAML("b", "1")));
    auto manager = open();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->HashedArchiveCount(), 2u);

    ASSERT_TRUE(manager->DiscoverPlugins());
    ASSERT_TRUE(manager->GetPluginByID(a));
    // The explicit rescan and the lookup by ID add nothing to the two hashes made on opening.
    EXPECT_EQ(manager->HashedArchiveCount(), 2u);

    // Rewritten with new bytes: the cache notices, and the ID follows the bytes.
    std::string replaced = PluginArchive(MetaYAML("b", "2"));
    std::string bID = install("b.tar.gz", replaced);
    // The age is set again after install(), so the new file's timestamp need not match that of the
    // copy it replaced.
    testing::Backdate(pluginsDir() / "b.tar.gz", std::chrono::hours(2));
    auto list = manager->DiscoverPlugins();
    ASSERT_TRUE(list);
    // Two hashes from opening plus one for the rewritten b; a is unchanged and keeps its cached
    // digest.
    EXPECT_EQ(manager->HashedArchiveCount(), 3u);
    EXPECT_TRUE(manager->GetPlugin("b", "2"));
    EXPECT_EQ((*manager->GetPluginInfo("b", "2")).ID, bID);

    // A just-written archive is hashed again until its timestamp is safely
    // in the past: a second write within the clock's granularity could
    // otherwise go unnoticed.
    install("c.tar.gz", PluginArchive(MetaYAML("c", "1")), /*old=*/false);
    ASSERT_TRUE(manager->DiscoverPlugins());
    ASSERT_TRUE(manager->DiscoverPlugins());
    // Three so far plus two: the fresh c is hashed by both scans, while a and b come from the
    // cache.
    EXPECT_EQ(manager->HashedArchiveCount(), 5u);

    // Removed archives drop out of the tables at once.
    fs::remove(pluginsDir() / "a.tar.gz");
    auto after = manager->DiscoverPlugins();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
    EXPECT_FALSE(manager->GetPluginByID(a));
}

// A broken archive is read once: rescans and lookup misses take its failure
// from the digest cache until the file changes.
TEST_F(Catalogue, FailedArchivesAreReadOnceUntilTheyChange) {
    // The two archives fail at different stages: this one has a meta.yaml that lacks a version,
    // and the next has no meta.yaml at all, just 1 MiB of zero bytes to read through.
    install("bad.tar.gz", PluginArchive("baseinfo: {name: x}"));
    install("nometa.tar.gz",
            testing::BuildTarGz({testing::File("p/pad", std::string(1 << 20, 0))}));
    auto manager = open();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->ReadArchiveCount(), 2u);
    ASSERT_TRUE(manager->DiscoverPlugins());
    // Both lookups miss, and neither may cause the broken archives to be opened again.
    EXPECT_FALSE(manager->GetPlugin("x", "1"));
    EXPECT_FALSE(manager->GetPluginByID("abc"));
    EXPECT_EQ(manager->ReadArchiveCount(), 2u);
    EXPECT_EQ(manager->HashedArchiveCount(), 2u);
    auto warnings = logs.With("Failed to load plugin from archive");
    // One warning for each archive, although the directory has been scanned more than once by now.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["error"], "pluginVersion is required");
    EXPECT_EQ(warnings[1]["error"], "meta.yaml not found in archive");

    // Fixed in place: read again, and served.
    install("bad.tar.gz", PluginArchive(MetaYAML("x", "1")));
    testing::Backdate(pluginsDir() / "bad.tar.gz", std::chrono::hours(2));
    auto fixed = manager->GetPlugin("x", "1");
    ASSERT_TRUE(fixed) << fixed.error().message();
    // Two first reads plus one for the rewritten bad.tar.gz. The unchanged nometa.tar.gz is not
    // read again.
    EXPECT_EQ(manager->ReadArchiveCount(), 3u);
}

// Lookups and rescans from many threads: the tables are swapped under the
// write lock while readers hold definitions from earlier tables.
TEST_F(Catalogue, ConcurrentLookupsAndRescansAgree) {
    std::string a = install("a.tar.gz", PluginArchive(MetaYAML("a", "1")));
    std::string b = install("b.tar.gz", PluginArchive(MetaYAML("b", "1")));
    auto manager = open();
    ASSERT_TRUE(manager);
    // Threads count failures here instead of asserting, and the total is checked once after they
    // have finished.
    std::atomic<int> failures{0};
    {
        // The inner scope matters: jthread joins in its destructor, so the closing brace waits for
        // the threads before the counters are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    bool ok = true;
                    // The offset t starts the four threads on different operations: thread 1 runs
                    // cases 1, 2, 3, 0 and repeats. Over 50 steps each of the four cases runs 50
                    // times in total, so rescans overlap with lookups.
                    switch ((t + i) % 4) {
                    case 0:
                        ok = manager->DiscoverPlugins().has_value();
                        break;
                    case 1: {
                        auto found = manager->GetPluginByID(a);
                        ok = found && (*found)->BaseInfo.Name == "a";
                        break;
                    }
                    case 2: {
                        auto found = manager->GetPlugin("b", "1");
                        ok = found && (*found)->ID == b;
                        break;
                    }
                    default:
                        ok = manager->ListPlugins().size() == 2 &&
                             manager->GetPluginInfo("a", "1").has_value();
                    }
                    if (!ok) {
                        ++failures;
                    }
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // The archives are backdated and unchanged, so 50 explicit rescans add no hash to the two made
    // on opening.
    EXPECT_EQ(manager->HashedArchiveCount(), 2u);
}

// A repository driven by its fields, with no network or cache behind it. An ensure call is
// recorded first, then fails if ensureError is set, and otherwise runs the install hook, so a
// failed download leaves no file behind.
class FakeRepo : public RepoOperations {
public:
    base::Status EnsureItemExists(const std::string& name,
                                  const std::string& version,
                                  const std::string& kind,
                                  const std::string& baseDir,
                                  bool force) override {
        calls.push_back(name + " " + version + " " + kind + " " + baseDir +
                        (force ? " force" : ""));
        if (!ensureError.empty()) {
            return base::Error(ensureError);
        }
        if (install) {
            install();
        }
        return {};
    }
    // The base directory is ignored; a test decides the outcome by filling items or loadError.
    base::Result<std::vector<models::RepoItem>>
    LoadRepoItemsFromCache(const std::string&) override {
        if (!loadError.empty()) {
            return base::Error(loadError);
        }
        return items;
    }

    std::vector<models::RepoItem> items;
    std::string loadError;
    std::string ensureError;
    // Plays the part of the download by writing the archive. When left unset, the ensure call
    // still reports success but installs nothing.
    std::function<void()> install;
    std::vector<std::string> calls;
};

// The version is fixed at 1, which matches the archive built in the test below.
models::RepoItem repoItem(std::string name, std::string kind, std::string checksum) {
    models::RepoItem item;
    item.Name = std::move(name);
    item.Kind = std::move(kind);
    item.PluginVersion = "1";
    item.Checksum = std::move(checksum);
    return item;
}

TEST_F(Catalogue, FindByIDPrefixInstallsTheFirstMatchingRepositoryPlugin) {
    auto manager = open();
    ASSERT_TRUE(manager);
    std::string bytes = PluginArchive(MetaYAML("remote", "1"));
    std::string checksum = base::Sha256Hex(bytes);

    FakeRepo repo;
    // The three items share one checksum, so kind and position decide: the scenario is skipped,
    // and remote comes before other.
    repo.items = {repoItem("scenario-x", "scenario", checksum),
                  repoItem("remote", "plugin", checksum),
                  repoItem("other", "plugin", checksum)};
    repo.install = [&] { install("remote-1.tar.gz", bytes); };

    // A checksum prefix can serve as an ID prefix because the ID is the start of the same SHA-256
    // digest.
    auto found = manager->FindPluginByIDPrefix(checksum.substr(0, 6), "/b", repo, true);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)->BaseInfo.Name, "remote");
    // Exactly one call: other also matches but is not fetched. The base directory and the force
    // flag must arrive unchanged.
    EXPECT_EQ(repo.calls, std::vector<std::string>{"remote 1 plugin /b force"});
    EXPECT_EQ(logs.With("Downloading plugin by ID prefix").size(), 1u);

    struct Case {
        std::string name;
        std::function<void(FakeRepo&)> setup;
        std::string prefix;
        std::string error;
    };
    // In the last row the ensure call succeeds but has no hook, so nothing is installed. The
    // prefix zzz cannot match an archive either, as z is not a hex digit, and the lookup after the
    // download has to fail.
    std::vector<Case> cases{
        {"cache_unreadable",
         [](FakeRepo& r) { r.loadError = "boom"; },
         "ab",
         "failed to load repo items: boom"},
        {"case_sensitive",
         [&](FakeRepo& r) { r.items = {repoItem("remote", "plugin", "abc")}; },
         "ABC",
         "plugin with ID prefix ABC not found in repos"},
        {"only_plugins",
         [&](FakeRepo& r) { r.items = {repoItem("s", "scenario", "abc")}; },
         "abc",
         "plugin with ID prefix abc not found in repos"},
        {"download_fails",
         [&](FakeRepo& r) {
             r.items = {repoItem("remote", "plugin", "abc")};
             r.ensureError = "no network";
         },
         "abc",
         "failed to download plugin: no network"},
        {"checksum_lies",
         [&](FakeRepo& r) { r.items = {repoItem("remote", "plugin", "zzz")}; },
         "zzz",
         "plugin downloaded but still not found: plugin with ID zzz not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each row keeps items and errors apart, while the manager, with
        // remote already installed, is shared by the rows.
        FakeRepo r;
        c.setup(r);
        auto result = manager->FindPluginByIDPrefix(c.prefix, "/b", r, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
    }
}

TEST(ParsePluginNameVersion, SplitsAtTheLastHyphen) {
    struct Case {
        std::string text;
        std::string name;
        std::string version; // empty: invalid
    };
    // The text after the last hyphen must look like a version: "1.0.0", "v2" and "V2" pass, "bar"
    // does not. "a-1-b" is refused because its last part is b, and the parser does not go back to
    // the earlier 1. An empty name, as in "-1.0", or an empty version, as in "foo-", is refused
    // too.
    std::vector<Case> cases{
        {"my-plugin-1.0.0", "my-plugin", "1.0.0"},
        {"foo-v2", "foo", "v2"},
        {"foo-V2", "foo", "V2"},
        {"a-b-c-2", "a-b-c", "2"},
        {"foo-bar", "", ""},
        {"-1.0", "", ""},
        {"foo-", "", ""},
        {"foo", "", ""},
        {"", "", ""},
        {"a-1-b", "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = ParsePluginNameVersion(c.text);
        if (c.version.empty()) {
            ASSERT_FALSE(parsed) << c.text;
            // The message quotes the whole input, so empty text gives a pair of empty quotes.
            EXPECT_EQ(parsed.error().message(), "invalid plugin name \"" + c.text + "\"");
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->name, c.name);
            EXPECT_EQ(parsed->version, c.version);
        }
    }
}

} // namespace
} // namespace dorvane::plugin
