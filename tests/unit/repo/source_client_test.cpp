/*
 * Drives OnlineSourceClient over real HTTP on the local host and pins the paths it asks for, the
 * data it hands back and the wording of its errors. The fixture fills a www directory that a local
 * server publishes, and the /_/ prefixes put before the client's own path make that server delay,
 * truncate, redirect or fail. A scripted server takes over where answers must exceed the size
 * limits. ErrorExcerpt and DecodeRepoMetadata are also called directly with tables of inputs,
 * without a server.
 */
#include "base/hash.hpp"
#include "models/codec.hpp"
#include "repo/source_client.hpp"
#include "support/http_server.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace dorvane::repo {
namespace {

using ::testing::ElementsAre;
using testing::FixtureHttpServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScriptedHttpServer;
using testing::ScriptedRequest;
using ::testing::StartsWith;
using testing::TempDir;

models::RepoItem item(std::string name, std::string version = "1.0.0") {
    models::RepoItem i;
    // Must be built before name is moved from on the next line. The id also appears in download
    // paths: item("alpha") matches the alpha-id directory in SetUp.
    i.ID = name + "-id";
    i.Name = std::move(name);
    i.Kind = "plugin";
    i.PluginVersion = std::move(version);
    i.Checksum = std::string(64, 'a');
    return i;
}

std::string metadataText(std::vector<models::RepoItem> items) {
    models::RepoMetadata m;
    m.SchemaVersion = "1.0";
    m.RepoName = "main";
    // Counted before items is moved into the metadata, which would leave it empty.
    m.TotalCount = static_cast<std::int64_t>(items.size());
    m.Items = std::move(items);
    return models::ToJSON(m);
}

class SourceClientTest : public ::testing::Test {
protected:
    SourceClientTest() : server(dir / "www") {}

    void SetUp() override {
        std::filesystem::create_directories(dir / "www");
        // The client asks for /api/v1/main itself, but that name has to be a directory here to
        // hold the downloads below, so the answer for it lives in _index.
        dir.Write("www/api/v1/main/_index", metadataText({item("alpha"), item("beta", "")}));
        dir.Write("www/mirror/api/v1/main/_index", metadataText({item("gamma")}));
        // The length is given because the text contains a zero byte, at which a string made from
        // the plain literal would stop after two bytes.
        dir.Write("www/api/v1/main/alpha-id/1.0.0/download", std::string("\x1f\x8b\0bytes", 8));
        dir.Write("www/api/v1/main/beta-id/latest/download", "latest bytes");
        dir.Write("www/api/v1/bad/_index", "<html>not json</html>");
        dir.Write("www/api/v1/shape/_index", R"({"items":"none"})");
        dir.Write("www/api/v1/empty/_index", R"({"schemaVersion":"1.0","items":null})");
        dir.Write("www/api/v1/trailing/_index", metadataText({item("t")}) + "\n{garbage");
    }

    // Sits beside www, so served files do not show up among the client's temporary files. Creating
    // a directory that exists is not an error, which lets tempFiles() call this at any point.
    std::filesystem::path temp() const {
        std::filesystem::create_directories(dir / "tmp");
        return dir / "tmp";
    }
    std::vector<std::string> tempFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Declaration order matters: server is built from dir, and members are destroyed in reverse,
    // so the server goes before the directory it serves.
    TempDir dir;
    FixtureHttpServer server;
    // 800 ms is far below the 3000 in the slow and drip paths, so those requests end in a timeout.
    OnlineSourceClient client{std::chrono::milliseconds(800)};
};

// Reads through the descriptor, since the file has no name to open it by. Reading starts at the
// current offset and leaves it at the end, so a second call on the same item would give an empty
// string.
std::string contents(const DownloadedItem& item) {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(item.file.get(), buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST_F(SourceClientTest, FetchesItemsFromTheMetadataPath) {
    auto items = client.FetchRepoMetadata(server.URL(), "main");
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].Name, "alpha");
    EXPECT_EQ((*items)[1].PluginVersion, "");

    // A base URL with a path of its own keeps that path in front of /api/v1.
    auto mirrored = client.FetchRepoMetadata(server.URL() + "/mirror", "main");
    ASSERT_TRUE(mirrored) << mirrored.error().message();
    EXPECT_EQ(mirrored->at(0).Name, "gamma");
    EXPECT_THAT(server.Requests(), ElementsAre("GET /api/v1/main", "GET /mirror/api/v1/main"));
}

TEST_F(SourceClientTest, AcceptsNullItemsTrailingDataAndRedirects) {
    auto empty = client.FetchRepoMetadata(server.URL(), "empty");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    // The text after the first JSON value is not valid JSON, yet the fetch succeeds with the one
    // item before it.
    auto trailing = client.FetchRepoMetadata(server.URL(), "trailing");
    ASSERT_TRUE(trailing) << trailing.error().message();
    EXPECT_EQ(trailing->size(), 1u);

    auto redirected = client.FetchRepoMetadata(server.URL() + "/_/redirect", "main");
    ASSERT_TRUE(redirected) << redirected.error().message();
    EXPECT_EQ(redirected->size(), 2u);
}

struct FailCase {
    std::string name;
    std::string basePath; // appended to the server URL
    std::string sourceID;
    std::string wantPrefix; // "{base}" stands for the base URL
    std::string wantPart;   // also contained, when not empty
};

// Takes WithParamInterface rather than TestWithParam, because SourceClientTest already derives
// from ::testing::Test and a second copy of that base would be ambiguous.
class FetchFailures : public SourceClientTest, public ::testing::WithParamInterface<FailCase> {};

// Puts the server's URL, known only once it runs, into the text from the table. The 6 is the
// length of {base}, and just the first occurrence is replaced.
std::string expand(std::string text, const std::string& base) {
    if (auto at = text.find("{base}"); at != std::string::npos) {
        text.replace(at, 6, base);
    }
    return text;
}

TEST_P(FetchFailures, ReportTheDocumentedText) {
    const std::string base = server.URL() + GetParam().basePath;
    auto items = client.FetchRepoMetadata(base, GetParam().sourceID);
    ASSERT_FALSE(items);
    EXPECT_THAT(items.error().message(), StartsWith(expand(GetParam().wantPrefix, base)));
    // An empty wantPart is contained in any message, so those cases rest on the prefix alone.
    EXPECT_THAT(items.error().message(), HasSubstr(GetParam().wantPart));
}

// The wording tells the stage that failed: slow_answer is a failed fetch, while slow_body and
// truncated, where the answer had begun, are failed decodes. Both redirect failures count as
// failed fetches.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    FetchFailures,
    ::testing::Values(
        FailCase{"not_found",
                 "",
                 "nothing",
                 "unexpected status code 404 from {base}: 404 page not found",
                 ""},
        FailCase{"server_error",
                 "/_/status/500",
                 "main",
                 "unexpected status code 500 from {base}: status 500",
                 ""},
        FailCase{"not_json", "", "bad", "failed to decode repo metadata from {base}: ", ""},
        FailCase{"wrong_shape",
                 "",
                 "shape",
                 "failed to decode repo metadata from {base}: ",
                 "\"items\""},
        FailCase{
            "truncated", "/_/truncate", "main", "failed to decode repo metadata from {base}: ", ""},
        FailCase{"slow_answer",
                 "/_/slow/3000",
                 "main",
                 "failed to fetch repo metadata from {base}: Get \"",
                 "timed out"},
        FailCase{"slow_body",
                 "/_/drip/3000",
                 "main",
                 "failed to decode repo metadata from {base}: ",
                 "timed out"},
        FailCase{"redirect_to_file",
                 "/_/redirect-file",
                 "main",
                 "failed to fetch repo metadata from {base}: Get \"",
                 ""},
        FailCase{"redirect_loop",
                 "/_/loop",
                 "main",
                 "failed to fetch repo metadata from {base}: Get \"",
                 ""}),
    [](const auto& p) { return p.param.name; });

TEST(SourceClient, RefusesOtherSchemesAndReportsUnreachableHosts) {
    OnlineSourceClient client;
    auto file = client.FetchRepoMetadata("file:///etc", "x");
    ASSERT_FALSE(file);
    // A refused scheme is reported in the same form as a network failure, with the full request
    // URL after Get.
    EXPECT_THAT(
        file.error().message(),
        StartsWith(
            "failed to fetch repo metadata from file:///etc: Get \"file:///etc/api/v1/x\": "));

    // Port 1 on loopback has no listener.
    TempDir dir;
    auto refused = client.DownloadItem("http://127.0.0.1:1", "main", "x", "1.0", dir.path());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(),
                StartsWith("failed to download x from http://127.0.0.1:1: Get "
                           "\"http://127.0.0.1:1/api/v1/main/x/1.0/download\": "));
}

TEST_F(SourceClientTest, DownloadsBytesAndAsksForLatestWithoutVersion) {
    auto bytes = client.DownloadItem(server.URL(), "main", "alpha-id", "1.0.0", temp());
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The same eight bytes as in SetUp, so the size and hash are compared with values worked out
    // here rather than taken from the client.
    const std::string alpha("\x1f\x8b\0bytes", 8);
    EXPECT_EQ(contents(*bytes), alpha);
    EXPECT_EQ(bytes->size, alpha.size());
    EXPECT_EQ(bytes->sha256, base::Sha256Hex(alpha));

    // An empty version becomes latest in the path, as the request list below shows.
    auto latest = client.DownloadItem(server.URL(), "main", "beta-id", "", temp());
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(contents(*latest), "latest bytes");
    // The temporary files have no name, even while they are open.
    EXPECT_THAT(tempFiles(), IsEmpty());
    EXPECT_THAT(server.Requests(),
                ElementsAre("GET /api/v1/main/alpha-id/1.0.0/download",
                            "GET /api/v1/main/beta-id/latest/download"));
}

TEST_F(SourceClientTest, DownloadFailuresReportTheDocumentedText) {
    const std::string base = server.URL();
    auto missing = client.DownloadItem(base, "main", "gone", "1.0", temp());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "unexpected status code 404 when downloading gone from " + base +
                  ": 404 page not found");

    auto truncated = client.DownloadItem(base + "/_/truncate", "main", "alpha-id", "1.0.0", temp());
    ASSERT_FALSE(truncated);
    EXPECT_THAT(
        truncated.error().message(),
        StartsWith("failed to read response body for alpha-id from " + base + "/_/truncate: "));

    auto slowBody = client.DownloadItem(base + "/_/drip/3000", "main", "alpha-id", "1.0.0", temp());
    ASSERT_FALSE(slowBody);
    EXPECT_THAT(slowBody.error().message(),
                StartsWith("failed to read response body for alpha-id from "));
    EXPECT_THAT(slowBody.error().message(), HasSubstr("timed out"));

    // Here the time runs out before a body arrives, so the error is a failed download, unlike the
    // two cases above, which fail while reading the body.
    auto slow = client.DownloadItem(base + "/_/slow/3000", "main", "alpha-id", "1.0.0", temp());
    ASSERT_FALSE(slow);
    EXPECT_THAT(slow.error().message(), StartsWith("failed to download alpha-id from "));
    EXPECT_THAT(tempFiles(), IsEmpty());
}

// A repository that answers more than it should: the client holds at most
// the configured limits, quotes only the head of an error body, and leaves
// no temporary file behind.
TEST_F(SourceClientTest, HostileAnswersAreBounded) {
    // Its size serves as both limits, so fits is exactly at the limit and must pass, while big is
    // one byte over and must fail. It is declared before the server because the handler keeps a
    // reference to it.
    const std::string metadata = metadataText({item("alpha")});
    ScriptedHttpServer hostile([&](const ScriptedRequest& r) {
        if (r.target == "/api/v1/fits") {
            return ScriptedHttpServer::Answer("200 OK", metadata);
        }
        if (r.target == "/api/v1/big" || r.target.ends_with("/big/1.0/download")) {
            return ScriptedHttpServer::Answer("200 OK", std::string(metadata.size() + 1, ' '));
        }
        // Other targets get an error body far longer than the excerpt, so the metadata and the
        // download error both have to cut it.
        return ScriptedHttpServer::Answer("500 Internal Server Error", std::string(100'000, 'e'));
    });
    const std::string base = hostile.URL();
    OnlineSourceClient bounded(
        std::chrono::milliseconds(2000),
        {.metadataBytes = metadata.size(), .downloadBytes = metadata.size()});

    ASSERT_TRUE(bounded.FetchRepoMetadata(base, "fits"));
    auto big = bounded.FetchRepoMetadata(base, "big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "failed to fetch repo metadata from " + base + ": response body exceeds " +
                  std::to_string(metadata.size()) + " bytes (server.limits.repo_metadata_size)");

    // The body is all single-byte letters, so the cut falls at exactly kErrorExcerptBytes with no
    // split character to drop.
    const std::string excerpt = std::string(kErrorExcerptBytes, 'e') + "... (truncated)";
    auto failing = bounded.FetchRepoMetadata(base, "failing");
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(),
              "unexpected status code 500 from " + base + ": " + excerpt);

    auto download = bounded.DownloadItem(base, "main", "big", "1.0", temp());
    ASSERT_FALSE(download);
    // Both limits have the same value here, so the setting named at the end of the message is what
    // tells which one applied.
    EXPECT_EQ(download.error().message(),
              "failed to download big from " + base + ": response body exceeds " +
                  std::to_string(metadata.size()) + " bytes (server.limits.repo_download_size)");
    auto failed = bounded.DownloadItem(base, "main", "other", "1.0", temp());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "unexpected status code 500 when downloading other from " + base + ": " + excerpt);
    EXPECT_THAT(tempFiles(), IsEmpty());
}

struct ExcerptCase {
    std::string name;
    std::string body;
    // Says that the body was already cut, which adds the marker even to a text as short as "head".
    bool truncated;
    std::string want;
};

class ErrorExcerpts : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(ErrorExcerpts, KeepTheHeadAndMarkTheCut) {
    EXPECT_EQ(ErrorExcerpt(GetParam().body, GetParam().truncated), GetParam().want);
}

// One byte short of the 512 an excerpt holds, so a case can place its next character right at the
// cut.
const std::string k511(511, 'a');

// The accented letter takes two bytes in UTF-8. After 511 letters it would fill bytes 512 and 513,
// so a cut at 512 would halve it and just 511 bytes are kept; after 510 letters it ends at byte
// 512 and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ErrorExcerpts,
    ::testing::Values(
        ExcerptCase{"short_body_as_is", "404 page not found", false, "404 page not found"},
        ExcerptCase{"exactly_the_excerpt", k511 + "b", false, k511 + "b"},
        ExcerptCase{"longer_body_cut", k511 + "bc", false, k511 + "b... (truncated)"},
        ExcerptCase{"cut_already_made", "head", true, "head... (truncated)"},
        // A character the cut would split is left out whole.
        ExcerptCase{
            "split_character_dropped", k511 + "\u00e9tail", false, k511 + "... (truncated)"},
        ExcerptCase{"whole_character_kept",
                    std::string(510, 'a') + "\u00e9tail",
                    false,
                    std::string(510, 'a') + "\u00e9... (truncated)"}),
    [](const auto& p) { return p.param.name; });

TEST_F(SourceClientTest, HandlesHugeItemLists) {
    std::vector<models::RepoItem> items;
    for (int i = 0; i < 50'000; ++i) {
        items.push_back(item("item-" + std::to_string(i)));
    }
    dir.Write("www/api/v1/huge/_index", metadataText(std::move(items)));
    // Made with the default settings, because the fixture's 800 ms could be too short for a list
    // of this size.
    OnlineSourceClient patient;
    auto fetched = patient.FetchRepoMetadata(server.URL(), "huge");
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_EQ(fetched->size(), 50'000u);
    EXPECT_EQ(fetched->back().Name, "item-49999");
}

struct DecodeCase {
    std::string name;
    std::string body;
    std::size_t items; // expected count when `error` is empty
    std::string error;
};

class DecodeMetadata : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMetadata, DecodesTheFirstValue) {
    auto m = DecodeRepoMetadata(GetParam().body);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->Items.size(), GetParam().items);
    } else {
        ASSERT_FALSE(m);
        EXPECT_THAT(m.error().message(), HasSubstr(GetParam().error));
    }
}

// In unknown_keys, other is skipped and ITEMS is matched without regard to case. In trailing_value
// the }] inside a string must not end the value, and the second object is ignored, so the count is
// 1 and not 0. Both null and an empty object decode to no items, while an empty body is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    DecodeMetadata,
    ::testing::Values(DecodeCase{"null", "null", 0, ""},
                      DecodeCase{"empty_object", " {} ", 0, ""},
                      DecodeCase{"unknown_keys", R"({"other":1,"ITEMS":[{"name":"a"}]})", 1, ""},
                      DecodeCase{
                          "trailing_value", R"({"items":[{"name":"a}]"}]} {"items":[]})", 1, ""},
                      DecodeCase{"empty_body", "", 0, "unexpected end of JSON input"},
                      DecodeCase{"array", "[1]", 0, "cannot unmarshal"},
                      DecodeCase{"cut_short", R"({"items":[{"name":"a")", 0, "syntax error"},
                      DecodeCase{"item_not_object", R"({"items":[3]})", 0, "cannot unmarshal"}),
    [](const auto& p) { return p.param.name; });

} // namespace
} // namespace dorvane::repo
