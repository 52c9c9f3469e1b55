/*
 * Drives the template updater end to end: repositories are folders under www served by a local
 * HTTP server, and the updater fetches their metadata, caches it, searches it and installs from it
 * into a base directory. The usual path is serve, configure, Update, EnsureItemExists, and the
 * order matters, because installs look items up in the cache written by Update, not in what the
 * server offers at that moment. The fixture holds the shared state: folder, server with its
 * request log, repo.conf and a recorder that stands in for the global log output. Results are
 * judged by messages, recorded requests, file modes and bytes on disk.
 */
#include "archive/meta_yaml.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "log/logger.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"
#include "plugin/plugin_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "template/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

namespace dorvane::templates {
namespace {

using ::testing::ElementsAre;
using testing::FixtureHttpServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;

// Collects what the global logger writes.
using dorvane::testing::LogRecorder;

// Pairs a catalogue entry with the body its download returns. They are separate so that a test can
// make them disagree, for example by changing the checksum and keeping the bytes.
struct Published {
    models::RepoItem item;
    std::string bytes; // what the download answers
};

// The archive published for a plugin; `payload` is its description, so that
// an installed archive tells which publication it came from.
std::string
pluginArchive(const std::string& name, const std::string& version, const std::string& payload) {
    // An empty version is written as "0" because an archive without pluginVersion is refused. The
    // published item keeps its empty version and is installed as latest, which accepts an archive
    // of any version, so the 0 does not clash. The payload goes into a quoted YAML string without
    // escaping, so it must not contain double quotes or backslashes.
    return testing::PluginArchive("baseinfo:\n  name: " + name + "\n  pluginVersion: \"" +
                                  (version.empty() ? "0" : version) + "\"\n  description: \"" +
                                  payload +
                                  "\"\nrun:\n  actions:\n    deploy: {playbook: site.yml}\n");
}

std::string
checksumOf(const std::string& name, const std::string& version, const std::string& payload) {
    // The archive is built anew here, so this relies on equal arguments giving equal bytes. A
    // build time inside the archive would break the checksum comparisons.
    return base::Sha256Hex(pluginArchive(name, version, payload));
}

Published published(std::string name, std::string version, std::string bytes) {
    Published p;
    // The order of these lines matters. The ID is put together while name and version still hold
    // their text, giving id-p-1.0, or id-demo- for an empty version. Display name and description
    // read p.item.Name because name has been moved from by then, and the checksum is taken before
    // bytes is moved.
    p.item.ID = "id-" + name + "-" + version;
    p.item.Name = std::move(name);
    p.item.DisplayName = "Display " + p.item.Name;
    p.item.Kind = "plugin";
    p.item.PluginVersion = std::move(version);
    p.item.Checksum = base::Sha256Hex(bytes);
    p.item.Description = "about " + p.item.Name;
    p.bytes = std::move(bytes);
    return p;
}

Published plugin(const std::string& name, const std::string& version, const std::string& payload) {
    return published(name, version, pluginArchive(name, version, payload));
}

Published scenario(std::string name, std::string version) {
    // A scenario's body is plain YAML and not an archive. It states its own name and version, and
    // installed scenarios are found by these.
    auto p = published(name, version, "name: " + name + "\nversion: \"" + version + "\"\n");
    p.item.Kind = "scenario";
    return p;
}

// Gives each test its own folder, server, configuration path and updater, with helpers to publish
// metadata, to plant caches and to read back what was installed.
class TemplateTest : public ::testing::Test {
protected:
    // The server is given the path of www before that folder exists; SetUp creates it before a
    // test body sends its first request.
    TemplateTest() : server(dir / "www") {}

    void SetUp() override {
        std::filesystem::create_directories(dir / "www");
        // The log output belongs to the whole process. The previous writer is kept so that
        // TearDown can put it back; otherwise later tests would go on logging into this fixture's
        // recorder.
        previousOutput = log::GetGlobalOutput();
        log::SetGlobalOutput(logs);
    }
    void TearDown() override { log::SetGlobalOutput(previousOutput); }

    std::string base() const { return (dir / "base").string(); }
    std::string url(const std::string& sourceID) const { return server.URL() + "/" + sourceID; }

    void configure(std::vector<repo::RepoSource> sources) {
        // A failing ASSERT_TRUE leaves only this helper: the test is marked as failed, but its
        // body carries on. Tests call configure again to change the sources midway.
        ASSERT_TRUE(repo::SaveRepoConfig(confPath, repo::RepoConfig{std::move(sources)}));
    }
    repo::RepoSource source(const std::string& id, bool enabled = true) const {
        // The ID is also the path of the source's URL, so it appears twice in a request: source a
        // is fetched as GET /a/api/v1/a, once from the URL and once as the repository.
        return {id, "Source " + id, url(id), enabled};
    }

    // Serves `items` as the metadata of source `id` (under /<id>) together
    // with their downloads.
    void serve(const std::string& id, const std::vector<Published>& items) {
        std::vector<models::RepoItem> list;
        for (const auto& p : items) {
            list.push_back(p.item);
            // An item without a version is downloaded under "latest", so the item id-demo- is
            // served from id-demo-/latest/download.
            const std::string version =
                p.item.PluginVersion.empty() ? "latest" : p.item.PluginVersion;
            dir.Write("www/" + id + "/api/v1/" + id + "/" + p.item.ID + "/" + version + "/download",
                      p.bytes);
        }
        models::RepoMetadata m;
        m.Items = std::move(list);
        // Metadata is requested at /a/api/v1/a, but the downloads lie below that same path, so it
        // has to be a folder and its answer is stored inside as _index. Serving a source again
        // overwrites this file, which is how a test publishes a new state.
        dir.Write("www/" + id + "/api/v1/" + id + "/_index", models::ToJSON(m));
    }

    // Writes the metadata cache of `id` directly, as an earlier update would have.
    void cache(const std::string& id, const std::vector<Published>& items) {
        std::vector<models::RepoItem> list;
        for (const auto& p : items) {
            list.push_back(p.item);
        }
        // No verification mark is given, so the record counts as unverified. The test of a signed
        // source depends on that.
        dir.Write("base/repo-cache/" + id + ".json", EncodeCacheRecord(id, list));
    }

    std::vector<std::string> downloads() const {
        std::vector<std::string> out;
        for (const auto& r : server.Requests()) {
            // Requests are recorded as method and path, such as "GET
            // /b/api/v1/b/id-p-1.0/1.0/download", and this ending tells downloads from metadata
            // fetches.
            if (r.ends_with("/download")) {
                out.push_back(r);
            }
        }
        return out;
    }

    // The payload of an installed plugin archive.
    std::string installed(const std::string& file) const {
        const std::string bytes = dir.Read("base/template/plugins/" + file);
        archive::MemoryReader reader(bytes);
        auto meta = archive::FindMetaYAML(reader);
        // A failure at either step returns its error text in place of the payload, so a missing or
        // broken meta.yaml shows up as a readable mismatch in the caller's comparison.
        auto definition = meta ? plugin::LoadDefinitionFromYAML(*meta)
                               : base::Result<models::PluginDefinition>(meta.error());
        return definition ? definition->BaseInfo.Description : definition.error().message();
    }
    Digest digest() const { return readDigestFile(dir / "base/template/digest"); }
    // The names in a directory under the test's folder, sorted.
    std::vector<std::string> names(const std::string& sub) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir / sub)) {
            out.push_back(entry.path().filename().string());
        }
        // directory_iterator gives entries in no fixed order, so they are sorted before tests
        // compare exact lists.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because the server and confPath are built from it and the updater in turn
    // from confPath. Members are initialised in declaration order and destroyed in reverse, so the
    // folder also goes last.
    TempDir dir;
    FixtureHttpServer server;
    std::filesystem::path confPath = dir / "repo.conf";
    std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
    std::shared_ptr<log::Writer> previousOutput;
    // The client gives up after 700 milliseconds, which the test with a slow source relies on. The
    // provider gets the same path that tests hand to Update, because calls such as
    // LoadRepoItemsFromCache take no configuration path and find the sources through it.
    TemplateUpdater updater{
        std::make_shared<repo::OnlineSourceClient>(std::chrono::milliseconds(700)),
        std::make_shared<repo::DefaultRepoConfigProvider>(confPath.string())};
};

// ---- Update ----------------------------------------------------------------

TEST_F(TemplateTest, UpdateMergesSourcesByFirstSeenNameAndCachesEachAnswer) {
    // Plugin b is published by both sources with different versions. The result lists each name
    // once, so updated is 3 for four published items, while the catalogue further down keeps both
    // versions of b.
    serve("a", {plugin("a", "1.0", "A"), plugin("b", "1.0", "B1")});
    serve("b", {plugin("b", "2.0", "B2"), plugin("c", "1.0", "C")});
    // The disabled source stands between the two others, so its absence from results and requests
    // shows that it is passed over without ending the loop.
    configure({source("a"), source("off", false), source("b")});

    auto result = updater.Update(confPath.string(), base());
    ASSERT_TRUE(result) << result.error().message();
    // The JSON is compared as a whole. Plugins seen for the first time count as updated, not
    // added, and there is no warnings key when there is nothing to warn about.
    EXPECT_EQ(models::ToJSON(*result),
              R"({"added":0,"updated":3,"skipped":0,"failed":0,"details":[)"
              R"({"name":"a","kind":"plugin","action":"updated"},)"
              R"({"name":"b","kind":"plugin","action":"updated"},)"
              R"({"name":"c","kind":"plugin","action":"updated"}],"sources":[)"
              R"({"id":"a","name":"Source a","url":")" +
                  url("a") + R"(","ok":true},{"id":"b","name":"Source b","url":")" + url("b") +
                  R"(","ok":true}]})");
    // One request per enabled source: the cache is written from the same answer.
    EXPECT_THAT(server.Requests(), ElementsAre("GET /a/api/v1/a", "GET /b/api/v1/b"));

    EXPECT_EQ(dir.Mode("base/repo-cache"), 0755u);
    // Cache files can be read by every user, unlike the digest and installed scenarios, which are
    // 0600.
    EXPECT_EQ(dir.Mode("base/repo-cache/b.json"), 0644u);
    auto cached = models::FromJSON<models::RepoMetadata>(dir.Read("base/repo-cache/b.json"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->SchemaVersion, "1.0");
    EXPECT_EQ(cached->RepoName, "b");
    EXPECT_EQ(cached->TotalCount, 2);
    ASSERT_EQ(cached->Items.size(), 2u);
    EXPECT_EQ(cached->Items[0].PluginVersion, "2.0");
    // The record is indented JSON with the source's ID as repoName and the number of items filled
    // in. lastUpdated stays empty, so no fetch time is recorded.
    EXPECT_THAT(dir.Read("base/repo-cache/a.json"),
                StartsWith("{\n  \"schemaVersion\": \"1.0\",\n  \"repoName\": \"a\",\n"
                           "  \"lastUpdated\": \"\",\n  \"totalCount\": 2,\n  \"items\": [\n"));

    auto items = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(items) << items.error().message();
    std::vector<std::string> seen;
    for (const auto& i : *items) {
        seen.push_back(i.Name + "-" + i.PluginVersion + "@" + i.Repo);
    }
    // An item is dropped only when both name and version repeat, so b-1.0 and b-2.0 stay side by
    // side. Repo tells which source each one came from, and the order is that of the sources.
    EXPECT_THAT(seen, ElementsAre("a-1.0@a", "b-1.0@a", "b-2.0@b", "c-1.0@b"));
}

TEST_F(TemplateTest, UpdateReportsAFailingSourceAndKeepsItsCache) {
    serve("good", {plugin("x", "1.0", "X")});
    cache("slow", {plugin("old", "1.0", "O")});
    // Kept to compare bytes afterwards: a failed fetch must leave the older cache exactly as it
    // was.
    const std::string before = dir.Read("base/repo-cache/slow.json");
    // The slow source answers after the client's time limit.
    configure({{"slow", "Slow", server.URL() + "/_/slow/3000/slow", true}, source("good")});

    auto result = updater.Update(confPath.string(), base());
    ASSERT_TRUE(result) << result.error().message();
    // One failing source does not fail the call. The good one still counts, and the failure is
    // told twice: as a warning, and as the OK flag and Error of its own entry in Sources, which
    // keeps the order of the configuration.
    EXPECT_EQ(result->Updated, 1);
    ASSERT_EQ(result->Warnings.size(), 1u);
    const std::string slowURL = server.URL() + "/_/slow/3000/slow";
    // Only the start is compared, because the rest is the HTTP client's wording. That the cause
    // was a timeout is checked on Sources[0].Error.
    EXPECT_THAT(result->Warnings[0],
                StartsWith("[slow] " + slowURL + ": failed to fetch repo metadata from " + slowURL +
                           ": Get \""));
    ASSERT_EQ(result->Sources.size(), 2u);
    EXPECT_FALSE(result->Sources[0].OK);
    EXPECT_THAT(result->Sources[0].Error, HasSubstr("timed out"));
    EXPECT_TRUE(result->Sources[1].OK);
    EXPECT_EQ(dir.Read("base/repo-cache/slow.json"), before);
    EXPECT_THAT(logs->Text(), HasSubstr("Failed to fetch repo metadata from source"));
}

TEST_F(TemplateTest, UpdateWithAllSourcesFailingChangesNoCache) {
    cache("a", {plugin("old", "1.0", "O")});
    const std::string before = dir.Read("base/repo-cache/a.json");
    // This answer arrives but does not parse, while source a answers with status 500, so the two
    // sources fail at different steps.
    dir.Write("www/b/api/v1/b/_index", "not json at all");
    configure({{"a", "A", server.URL() + "/_/status/500/a", true}, source("b")});

    auto result = updater.Update(confPath.string(), base());
    // The call succeeds even when no source could be fetched, with zero counts and one warning per
    // source. Callers have to look at Warnings or Sources to notice.
    ASSERT_TRUE(result) << result.error().message();
    const std::string json = models::ToJSON(*result);
    EXPECT_THAT(json,
                StartsWith(R"({"added":0,"updated":0,"skipped":0,"failed":0,"details":[],)"
                           R"("warnings":[")"));
    ASSERT_EQ(result->Warnings.size(), 2u);
    EXPECT_EQ(result->Warnings[0],
              "[a] " + server.URL() + "/_/status/500/a: unexpected status code 500 from " +
                  server.URL() + "/_/status/500/a: status 500");
    EXPECT_THAT(
        result->Warnings[1],
        StartsWith("[b] " + url("b") + ": failed to decode repo metadata from " + url("b")));
    EXPECT_EQ(result->Sources.size(), 2u);
    EXPECT_EQ(dir.Read("base/repo-cache/a.json"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "base/repo-cache/b.json"));
    EXPECT_THAT(logs->Text(), HasSubstr("All sources failed to fetch repo metadata"));
    // What a repository answered is logged once, with its source, not repeated.
    const std::string text = logs->Text();
    const auto first = text.find("status 500");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one character past the first hit, so npos means that the text
    // occurs exactly once.
    EXPECT_EQ(text.find("status 500", first + 1), std::string::npos) << text;
}

TEST_F(TemplateTest, WithoutEnabledSourceUpdateFailsAndTheCatalogueIsEmpty) {
    // An item is cached, but its source is disabled. The empty results below show that the
    // configured sources decide what is listed, not the files found in repo-cache.
    cache("off", {plugin("hidden", "1.0", "H")});
    configure({source("off", false)});

    auto result = updater.Update(confPath.string(), base());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "no enabled repo source found, please configure repo.conf");
    auto items = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(items);
    EXPECT_THAT(*items, IsEmpty());
    auto found = updater.SearchTemplates("", base(), "hidden");
    ASSERT_TRUE(found);
    EXPECT_THAT(*found, IsEmpty());
    EXPECT_THAT(server.Requests(), IsEmpty());

    // A missing configuration is told apart from one without enabled sources: the message now
    // gives the path that could not be opened.
    std::filesystem::remove(confPath);
    auto missing = updater.Update(confPath.string(), base());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "failed to parse repo config: failed to open repo config: open " + confPath.string() +
                  ": no such file or directory");
}

// ---- Catalogue and search --------------------------------------------------

TEST_F(TemplateTest, CatalogueSkipsBrokenCachesAndKeepsFirstNameVersion) {
    // Two of the four sources are of no use: two.json breaks off in the middle and "missing" has
    // no cache file, and neither is an error. Three items claim p 1.0, and the first in source and
    // item order wins, which the checksum for "first" shows. p 2.0 differs in version and is kept.
    cache("one", {plugin("p", "1.0", "first"), plugin("p", "1.0", "dup in same source")});
    dir.Write("base/repo-cache/two.json", "{\"items\": [");
    cache("three", {plugin("p", "1.0", "later source"), plugin("p", "2.0", "other version")});
    configure({source("one"), source("two"), source("missing"), source("three")});

    auto items = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].Checksum, checksumOf("p", "1.0", "first"));
    EXPECT_EQ((*items)[0].Repo, "one");
    EXPECT_EQ((*items)[1].PluginVersion, "2.0");
    EXPECT_EQ((*items)[1].Repo, "three");
}

TEST_F(TemplateTest, CatalogueFollowsChangesToTheCacheFiles) {
    serve("main", {plugin("p", "1.0", "P")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    auto first = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);

    // Rewritten in place behind the updater's back, then removed.
    cache("main", {plugin("q", "2.0", "Q"), plugin("r", "3.0", "R")});
    // The same updater has just loaded this file, so whatever it keeps in memory has to be checked
    // against the file's present state. If the first load were reused, p would still be listed.
    auto second = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ(second->at(0).Name, "q");
    // A deleted cache file makes the source's items disappear without an error.
    std::filesystem::remove(dir / "base/repo-cache/main.json");
    auto third = updater.LoadRepoItemsFromCache(base());
    ASSERT_TRUE(third);
    EXPECT_THAT(*third, IsEmpty());
    EXPECT_THAT(base::ListDir(dir / "base/repo-cache").value(), IsEmpty())
        << "no temporary file is left behind";
}

TEST_F(TemplateTest, SearchRanksDisplayNameBeforeDescription) {
    // plugin() fills in a display name and a description that both contain the name. They are
    // replaced so that a match can come only from the texts each item states here.
    auto item = [](std::string name, std::string display, std::string description) {
        auto p = plugin(std::move(name), "1.0", "x");
        p.item.DisplayName = std::move(display);
        p.item.Description = std::move(description);
        return p;
    };
    // The Unicode literals are split because a hex escape takes every hex digit that follows: \x9C
    // directly before BER would be read as \x9CBE. The display name starts with a capital U with
    // diaeresis and the query below uses the small letter, so case must be ignored beyond ASCII
    // too.
    cache("main",
          {item("web", "Web Server", "serves NGINX sites"),
           item("nginx", "Zeta NGINX", "proxy"),
           item("nginx-only-in-name", "Helper", "does things"),
           item("alpha", "alpha nginx tools", ""),
           item("uber",
                "\xC3\x9C"
                "BER Tool",
                "gro\xC3\x9F")});
    configure({source("main")});

    // This lambda hides the fixture's directory helper of the same name. EXPECT_TRUE does not stop
    // it on an error, hence value_or, which turns a failed search into an empty list.
    auto names = [&](const std::string& query) {
        auto found = updater.SearchTemplates("ignored", base(), query);
        EXPECT_TRUE(found) << found.error().message();
        std::vector<std::string> out;
        for (const auto& i : found.value_or(std::vector<models::RepoItem>{})) {
            out.push_back(i.Name);
        }
        return out;
    };
    // nginx and alpha match in their display names and come first, in catalogue order and not
    // sorted by name. web is first in the cache but matches only in its description, so it moves
    // behind them. nginx-only-in-name is missing because the Name field is not searched.
    EXPECT_THAT(names("Nginx"), ElementsAre("nginx", "alpha", "web"));
    EXPECT_THAT(names("\xC3\xBC"
                      "ber"),
                ElementsAre("uber"));
    EXPECT_THAT(names("only-in-name"), IsEmpty());
    // An empty query filters nothing and returns the catalogue in its own order.
    EXPECT_THAT(names(""), ElementsAre("web", "nginx", "nginx-only-in-name", "alpha", "uber"));
}

// ---- Installation ----------------------------------------------------------

TEST_F(TemplateTest, InstallsAMissingPluginVerifiedAndRecordsIt) {
    serve("a", {plugin("other", "1.0", "O")});
    serve("b", {plugin("p", "1.0", "plugin bytes")});
    configure({source("a"), source("b")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    // Drops the two metadata requests made by Update, so the next check sees only what the install
    // sends: one download, from the source that has p, and no new metadata fetch.
    server.ClearRequests();

    auto st = updater.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(server.Requests(), ElementsAre("GET /b/api/v1/b/id-p-1.0/1.0/download"));
    EXPECT_EQ(installed("p-1.0.tar.gz"), "plugin bytes");
    EXPECT_EQ(dir.Mode("base/template/plugins/p-1.0.tar.gz"), 0444u);
    EXPECT_EQ(dir.Mode("base/template/plugins"), 0700u);
    EXPECT_EQ(dir.Mode("base/template/digest"), 0600u);
    EXPECT_THAT(logs->Text(), HasSubstr("Downloading template on-demand"));

    std::string text = dir.Read("base/template/digest");
    const std::string marker = "\"InstalledAt\": \"";
    // The install time is the one value here that changes from run to run. It is cut out between
    // the marker and the next quote, checked by itself and then replaced by T, so that the rest of
    // the digest can be compared literally.
    const auto at = text.find(marker) + marker.size();
    const std::string installedAt = text.substr(at, text.find('"', at) - at);
    EXPECT_TRUE(base::ParseRFC3339(installedAt)) << installedAt;
    // Twenty characters is the length of a time such as 2024-01-02T03:04:05Z. A fraction of a
    // second or a numeric offset would make it longer.
    EXPECT_EQ(installedAt.size(), 20u) << "whole seconds, UTC in tests";
    text.replace(at, installedAt.size(), "T");
    EXPECT_EQ(text,
              "{\n  \"p|1.0\": {\n    \"Name\": \"p\",\n    \"DisplayName\": \"Display p\",\n"
              "    \"Kind\": \"plugin\",\n    \"Checksum\": \"" +
                  checksumOf("p", "1.0", "plugin bytes") +
                  "\",\n    \"PluginVersion\": \"1.0\",\n    \"Repo\": \"b\",\n"
                  "    \"InstalledAt\": \"T\",\n    \"Description\": \"about p\"\n  }\n}");

    // Present and verified: no request at all, also without a version.
    server.ClearRequests();
    ASSERT_TRUE(updater.EnsureItemExists("p", "1.0", "plugin", base(), false));
    ASSERT_TRUE(updater.EnsureItemExists("p", "", "plugin", base(), false));
    EXPECT_THAT(server.Requests(), IsEmpty());

    // force downloads again.
    ASSERT_TRUE(updater.EnsureItemExists("p", "1.0", "plugin", base(), true));
    EXPECT_EQ(downloads().size(), 1u);
}

TEST_F(TemplateTest, NewChecksumForTheSameVersionReplacesTheArchive) {
    serve("main", {plugin("p", "1.0", "old bytes")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    ASSERT_TRUE(updater.EnsureItemExists("p", "1.0", "plugin", base(), false));

    // The same version is published again with other bytes. The updater learns of it only through
    // the second Update, which brings the new checksum into the cache; the installed archive then
    // no longer matches it.
    serve("main", {plugin("p", "1.0", "new bytes")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    auto st = updater.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_THAT(logs->Text(),
                HasSubstr("Plugin archive exists locally but checksum validation failed or cache "
                          "missing, will re-download"));
    EXPECT_THAT(logs->Text(),
                HasSubstr("checksum mismatch: local=" + checksumOf("p", "1.0", "old bytes") +
                          ", remote=" + checksumOf("p", "1.0", "new bytes")));
    EXPECT_EQ(installed("p-1.0.tar.gz"), "new bytes");
    EXPECT_EQ(digest().at("p|1.0").Checksum, checksumOf("p", "1.0", "new bytes"));
    // The requests were not cleared in between, so two means one download for each publication.
    EXPECT_EQ(downloads().size(), 2u);
}

struct MismatchCase {
    std::string name;
    std::string checksum; // published for the bytes "replacement"
};

// TemplateTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second copy of that base class.
class ChecksumMismatch : public TemplateTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(ChecksumMismatch, LeavesThePreviousArchiveAndDigest) {
    serve("main", {plugin("p", "1.0", "good")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    ASSERT_TRUE(updater.EnsureItemExists("p", "1.0", "plugin", base(), false));
    const std::string digestBefore = dir.Read("base/template/digest");

    // The item promises one checksum while the server delivers bytes with another. The changed
    // checksum also makes the installed "good" archive count as outdated, and only for that reason
    // is a download tried at all.
    auto bad = plugin("p", "1.0", "replacement");
    bad.item.Checksum = GetParam().checksum;
    serve("main", {bad});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    auto st = updater.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "checksum mismatch for p: expected " + GetParam().checksum + ", got " +
                  checksumOf("p", "1.0", "replacement"));
    EXPECT_EQ(installed("p-1.0.tar.gz"), "good");
    EXPECT_EQ(dir.Read("base/template/digest"), digestBefore);
    EXPECT_FALSE(std::filesystem::exists(dir / "base/template/plugins/p-1.0.tar.gz.tmp"));
    // Full listings are compared, so a leftover under any name would show, not just the .tmp file
    // looked for above.
    EXPECT_THAT(names("base/template"), ElementsAre("digest", "plugins"));
    EXPECT_THAT(names("base"), ElementsAre("repo-cache", "template"));
}

TEST_F(TemplateTest, DownloadAboveTheLimitIsRefusedAndLeavesNothing) {
    // q's archive is exactly at the limit, p's (a longer description that
    // does not compress away) one past it or more.
    std::string longer;
    for (int i = 0; i < 64; ++i) {
        // Joins the values 0, 919, 838 and so on, which leave gzip little repetition to shorten.
        // The assertion below makes sure that p's archive really ends up above the limit.
        longer += std::to_string(i * 7919 % 1000);
    }
    // Measured from q's real archive and not written as a number, so it follows any change in how
    // archives are built.
    const std::size_t limit = pluginArchive("q", "1.0", "short").size();
    ASSERT_GT(pluginArchive("p", "1.0", longer).size(), limit);
    serve("main", {plugin("p", "1.0", longer), plugin("q", "1.0", "short")});
    configure({source("main")});
    // A second updater with the fixture's time limit and configuration, which differs only in the
    // bound on download size. The fixture's own updater runs with the client's default limits.
    TemplateUpdater bounded(std::make_shared<repo::OnlineSourceClient>(
                                std::chrono::milliseconds(700),
                                repo::OnlineSourceClient::Limits{.downloadBytes = limit}),
                            std::make_shared<repo::DefaultRepoConfigProvider>(confPath.string()));
    ASSERT_TRUE(bounded.Update(confPath.string(), base()));

    auto st = bounded.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to download id-p-1.0 from " + url("main") + ": response body exceeds " +
                  std::to_string(limit) + " bytes (server.limits.repo_download_size)");
    // Only the cache folder exists. The template folder was not even created, so the refused
    // download left neither a directory nor part of a file.
    EXPECT_THAT(names("base"), ElementsAre("repo-cache"));

    // A body of exactly limit bytes is accepted, so the bound is inclusive; comparing with >=
    // would make this install fail.
    ASSERT_TRUE(bounded.EnsureItemExists("q", "1.0", "plugin", base(), false));
    EXPECT_EQ(installed("q-1.0.tar.gz"), "short");
}

std::string upper(std::string text) {
    for (auto& c : text) {
        // std::toupper needs a value that fits unsigned char, and a plain char may be negative,
        // hence the inner cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The checksum has to match exactly. The right digest in upper case, or one digit short with 63 of
// 64, is refused just like the digest of other bytes. An empty checksum is refused as well, so
// leaving it out does not switch the comparison off.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ChecksumMismatch,
    ::testing::Values(MismatchCase{"other_bytes", base::Sha256Hex("other")},
                      MismatchCase{"upper_case", upper(checksumOf("p", "1.0", "replacement"))},
                      MismatchCase{"wrong_length", checksumOf("p", "1.0", "replacement").substr(1)},
                      MismatchCase{"empty", ""}),
    [](const auto& p) { return p.param.name; });

TEST_F(TemplateTest, ItemWithoutVersionIsLatest) {
    // demo has no version, so its item is published under "latest" while the archive's meta.yaml
    // says 0. demo-extra is there to plant a file whose name also begins with "demo-".
    serve("main", {plugin("demo-extra", "1.0", "E"), plugin("demo", "", "latest bytes")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    ASSERT_TRUE(updater.EnsureItemExists("demo-extra", "1.0", "plugin", base(), false));
    server.ClearRequests();

    // demo-extra-1.0.tar.gz matches "demo-*" but is not a version of demo.
    auto st = updater.EnsureItemExists("demo", "", "plugin", base(), false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(server.Requests(), ElementsAre("GET /main/api/v1/main/id-demo-/latest/download"));
    EXPECT_EQ(installed("demo-latest.tar.gz"), "latest bytes");
    // The digest stores "latest" in its key and in its version field, not the empty version of the
    // item and not the 0 from the archive.
    EXPECT_EQ(digest().at("demo|latest").PluginVersion, "latest");

    server.ClearRequests();
    // Asking again without a version finds demo-latest.tar.gz, whose checksum still matches the
    // cached item, so nothing is sent.
    ASSERT_TRUE(updater.EnsureItemExists("demo", "", "plugin", base(), false));
    EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(TemplateTest, ScenariosAreFoundByNameWhateverTheirFile) {
    // No repository list at all: a local match never needs one.
    dir.Write("base/template/scenarios/abc123def456.yaml", "name: s1\nversion: \"2.0\"\n");
    // A file that does not parse is passed over and does not end the search.
    dir.Write("base/template/scenarios/broken.yaml", "name: [unclosed");
    // The match is made on the name inside the YAML, as the file name says nothing about s1. An
    // empty version accepts the 2.0 found there, and the next call asks for 2.0 outright.
    ASSERT_TRUE(updater.EnsureItemExists("s1", "", "scenario", base(), false));
    ASSERT_TRUE(updater.EnsureItemExists("s1", "2.0", "scenario", base(), false));

    // Version 3.0 is not on disk, so the updater turns to the repositories. There is no repo.conf
    // yet, and the error about it shows that the local search came first.
    auto other = updater.EnsureItemExists("s1", "3.0", "scenario", base(), false);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().message(), StartsWith("failed to parse repo config: "));

    serve("main", {scenario("s1", "3.0")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    auto st = updater.EnsureItemExists("s1", "3.0", "scenario", base(), false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(dir.Mode("base/template/scenarios/s1-3.0.yaml"), 0600u);
    EXPECT_EQ(digest().at("s1|3.0").Kind, "scenario");
    server.ClearRequests();
    // The downloaded file is now found locally, next to the older 2.0 of the same scenario, so no
    // request is sent.
    ASSERT_TRUE(updater.EnsureItemExists("s1", "3.0", "scenario", base(), false));
    EXPECT_THAT(server.Requests(), IsEmpty());
}

TEST_F(TemplateTest, ReportsWhyNothingCanBeInstalled) {
    configure({source("main", false)});
    auto none = updater.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_FALSE(none);
    // The text names the kind and the item, unlike the message that Update gives when no source is
    // enabled.
    EXPECT_EQ(none.error().message(), "no enabled repo source found to download plugin p");

    // Only the kind is changed after the archive was built, so the bytes are a valid plugin
    // archive and the kind alone is left as the reason for the refusal.
    auto widget = plugin("w", "1.0", "W");
    widget.item.Kind = "widget";
    serve("main", {plugin("p", "1.0", "P"), plugin("gone", "1.0", "G"), widget});
    // Removed after publishing, so the metadata still lists the item while its download answers
    // 404.
    std::filesystem::remove(dir / "www/main/api/v1/main/id-gone-1.0/1.0/download");
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));

    auto missing = updater.EnsureItemExists("p", "9.9", "plugin", base(), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "plugin 'p' pluginVersion '9.9' not found in any enabled remote repository cache. "
              "Try running 'template update' first.");

    auto notServed = updater.EnsureItemExists("gone", "1.0", "plugin", base(), false);
    ASSERT_FALSE(notServed);
    EXPECT_EQ(notServed.error().message(),
              "unexpected status code 404 when downloading id-gone-1.0 from " + url("main") +
                  ": 404 page not found");

    auto unknown = updater.EnsureItemExists("w", "1.0", "widget", base(), false);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown resource kind \"widget\" for w");
    // None of the four failed calls got as far as creating the template folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "base/template"));
}

struct UnsafeCase {
    std::string name;
    // Name and version are used both for the cached item and for the request, so a refusal cannot
    // be put down to the item being absent.
    std::string itemName;
    std::string itemVersion;
    std::string error;
};

class UnsafeItems : public TemplateTest, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeItems, AreRefusedBeforeAnyDownloadOrWrite) {
    auto p = published(GetParam().itemName, GetParam().itemVersion, "evil");
    // The generated ID would contain the odd name or version as well. A plain one leaves those two
    // as the only unusual parts of the item.
    p.item.ID = "evil";
    // The item is planted in the cache without Update, so the server has had no requests, and the
    // check for an empty request list needs no clearing first.
    cache("main", {p});
    configure({source("main")});

    auto st = updater.EnsureItemExists(
        GetParam().itemName, GetParam().itemVersion, "plugin", base(), false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), GetParam().error);
    EXPECT_THAT(server.Requests(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(dir / "base/template"));
    EXPECT_FALSE(std::filesystem::exists(dir / "evil-1.0.tar.gz"));
}

// The common ending of the expected messages. Name cases and version cases differ only in what
// comes before it.
const std::string kRule = ": only letters, digits, '-', '.' and '_' are allowed, and no '..'";

// The names break the rule in different ways. ".." consists of allowed characters, so it needs the
// extra clause against two dots, and an empty name is refused too. std::string("a\0b", 3) states
// its length because the literal would otherwise end at the zero byte. The message writes that
// byte as \x00, while the UTF-8 bytes of the last name appear unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UnsafeItems,
    ::testing::Values(
        UnsafeCase{"parent_name", "../../evil", "1.0", "unsafe plugin name \"../../evil\"" + kRule},
        UnsafeCase{"slash_name", "a/b", "1.0", "unsafe plugin name \"a/b\"" + kRule},
        UnsafeCase{"dots_name", "..", "1.0", "unsafe plugin name \"..\"" + kRule},
        UnsafeCase{"empty_name", "", "1.0", "unsafe plugin name \"\"" + kRule},
        UnsafeCase{"space_name", "a b", "1.0", "unsafe plugin name \"a b\"" + kRule},
        UnsafeCase{
            "nul_name", std::string("a\0b", 3), "1.0", "unsafe plugin name \"a\\x00b\"" + kRule},
        UnsafeCase{
            "non_ascii_name", "caf\xC3\xA9", "1.0", "unsafe plugin name \"caf\xC3\xA9\"" + kRule},
        UnsafeCase{"parent_version",
                   "p",
                   "../../../x",
                   "unsafe version \"../../../x\" of plugin \"p\"" + kRule},
        UnsafeCase{
            "slash_version", "p", "1.0/x", "unsafe version \"1.0/x\" of plugin \"p\"" + kRule}),
    [](const auto& p) { return p.param.name; });

// ---- Signed sources -----------------------------------------------------------

// A source that requires signatures but whose repository serves none: its
// update fails with the reason, its earlier cache (written before it was
// signed, so not verified) stays, and nothing installs from that cache.
TEST_F(TemplateTest, SignedSourceWithoutSignatureKeepsItsCacheAndRefusesInstalls) {
    cache("main", {plugin("p", "1.0", "P")});
    const std::string before = dir.Read("base/repo-cache/main.json");
    // The server does offer metadata, now with q as well, but no main.asc beside it. Had the
    // unsigned answer been accepted, q would be in the cache and the byte comparison below would
    // fail.
    serve("main", {plugin("p", "1.0", "P"), plugin("q", "1.0", "Q")});
    auto main = source("main");
    main.GPGCheck = true;
    // No key file is written in this test. The missing signature ends the check first, as the 404
    // in the message shows.
    main.GPGKey = "file://" + (dir / "key.asc").string();
    configure({main});

    auto result = updater.Update(confPath.string(), base());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->Sources.size(), 1u);
    EXPECT_FALSE(result->Sources[0].OK);
    // The signature is looked for beside the metadata, at the same URL with .asc added.
    EXPECT_EQ(result->Sources[0].Error,
              "signature verification failed for repository main: unexpected status code 404 "
              "for signature " +
                  url("main") + "/api/v1/main.asc: 404 page not found");
    EXPECT_EQ(dir.Read("base/repo-cache/main.json"), before);

    // The item is cached and its download is being served, so the missing verification mark is all
    // that stops this install.
    auto refused = updater.EnsureItemExists("p", "1.0", "plugin", base(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "repository main requires signed metadata, but its cached metadata was not "
              "verified; run 'template update' to fetch and verify it");
    EXPECT_THAT(downloads(), IsEmpty());

    // A gpgkey the server cannot use fails the same way, before any key is read.
    main.GPGKey = "https://keys.example/main.asc";
    // This rewrites repo.conf, and the same updater picks up the new key setting on its next
    // Update.
    configure({main});
    result = updater.Update(confPath.string(), base());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Sources[0].Error,
              "signature verification failed for repository main: invalid repo gpgkey: "
              "\"https://keys.example/main.asc\" is not a file:// URL with an absolute path");
}

// The verification mark travels with the cache file; files without it (all
// those written before signatures) read as not verified, and an unverified
// record keeps the bytes it always had.
TEST_F(TemplateTest, CacheRecordsWhetherItsMetadataWasVerified) {
    const std::vector<models::RepoItem> items{plugin("p", "1.0", "P").item};
    models::RepoMetadata old;
    old.SchemaVersion = "1.0";
    old.RepoName = "main";
    old.TotalCount = 1;
    old.Items = items;
    // Without a verification argument the record equals the plain indented metadata. A
    // signatureVerified field that was written even when false would change these bytes.
    EXPECT_EQ(EncodeCacheRecord("main", items), models::ToJSON(old, base::json::Style::Indented));

    MetadataCache files;
    ASSERT_TRUE(files.Write(dir / "verified.json", "main", items, true));
    EXPECT_THAT(dir.Read("verified.json"), HasSubstr("\"signatureVerified\": true"));
    ASSERT_TRUE(files.Write(dir / "plain.json", "main", items, false));
    dir.Write("old.json", models::ToJSON(old, base::json::Style::Indented));
    MetadataCache fresh; // reads the files, not what the writer kept
    for (const auto& [file, verified] :
         {std::pair{"verified.json", true}, {"plain.json", false}, {"old.json", false}}) {
        // Reading through a separate cache object makes the mark come from the file. A file that
        // lacks the field gives false and still yields its items.
        auto read = fresh.Read(dir / file);
        ASSERT_TRUE(read) << file;
        EXPECT_EQ(read->verified, verified) << file;
        ASSERT_EQ(read->items.size(), 1u) << file;
        EXPECT_EQ(read->items[0].Name, "p") << file;
    }
}

TEST_F(TemplateTest, DigestThatIsNotJSONIsReplacedOnInstall) {
    // The broken digest is planted before the install. It reads as empty, so the install starts
    // from no entries and writes a valid file that holds only p; nothing from the old text is
    // carried over.
    dir.Write("base/template/digest", "{ this is not json");
    serve("main", {plugin("p", "1.0", "P")});
    configure({source("main")});
    ASSERT_TRUE(updater.Update(confPath.string(), base()));
    EXPECT_THAT(InstalledTemplatesFromDigest(dir / "base/template/digest"), IsEmpty());

    ASSERT_TRUE(updater.EnsureItemExists("p", "1.0", "plugin", base(), false));
    auto items = InstalledTemplatesFromDigest(dir / "base/template/digest");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, "p");
}

} // namespace
} // namespace dorvane::templates
