/*
 * Pins the JSON form of RepoItem, RepoMetadata and TemplateUpdateResult: how keys are spelled,
 * their order and which empty fields are left out. Values are built in memory and compared with
 * the exact text from ToJSON, or read with FromJSON, whose result tests false and carries an
 * error() when the input does not fit. Where a test goes both ways it writes the parsed value
 * again and compares the texts, so a field lost in either direction shows up. The tests share no
 * state.
 */
#include "models/codec.hpp"
#include "models/repo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dorvane::models {
namespace {

TEST(RepoItemJSONTest, OmitsEmptyOptionalFields) {
    RepoItem i;
    i.ID = "nginx-1.0.0";
    i.Name = "nginx";
    i.Kind = "scenario";
    i.Checksum = "ab";
    EXPECT_EQ(ToJSON(i),
              R"({"id":"nginx-1.0.0","name":"nginx","kind":"scenario",)"
              R"("checksum":"ab"})");
    i.DisplayName = "Nginx";
    i.PluginVersion = "1.0.0";
    i.Description = "d";
    i.Author = "a";
    i.CreatedAt = "2024-01-31";
    // Dates of an item are plain text: "yesterday" is written out as it stands, without being
    // parsed.
    i.UpdatedAt = "yesterday";
    i.Repo = "main";
    // Optional keys have fixed places among the required ones, such as displayName before kind,
    // and are not appended at the end.
    EXPECT_EQ(ToJSON(i),
              R"({"id":"nginx-1.0.0","name":"nginx","displayName":"Nginx",)"
              R"("kind":"scenario","pluginversion":"1.0.0","checksum":"ab",)"
              R"("description":"d","author":"a","createdAt":"2024-01-31",)"
              R"("updatedAt":"yesterday","repo":"main"})");
}

TEST(RepoItemJSONTest, PluginVersionKeyInAnyCase) {
    for (const char* key : {"pluginversion", "PluginVersion", "pluginVersion", "PLUGINVERSION"}) {
        // The text "1.10" must survive as it is; held as a number it would become 1.1 and name
        // another version.
        auto item = FromJSON<RepoItem>(std::string(R"({"name":"x",")") + key + R"(":"1.10"})");
        ASSERT_TRUE(item) << key;
        EXPECT_EQ(item->PluginVersion, "1.10") << key;
    }
    auto wrong = FromJSON<RepoItem>(R"({"pluginversion":1.1})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              R"(cannot unmarshal float64 into field "pluginversion" of type string)");
}

TEST(RepoMetadataJSONTest, RoundTripAndWrongKinds) {
    const std::string text =
        R"({"schemaVersion":"1.0","repoName":"main","lastUpdated":"2024-01-31T00:00:00Z",)"
        R"("totalCount":2,"items":[{"id":"a","name":"a","kind":"plugin","checksum":"c1"},)"
        R"({"id":"b","name":"b","kind":"scenario","checksum":"c2"}]})";
    auto m = FromJSON<RepoMetadata>(text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->TotalCount, 2);
    EXPECT_EQ(ToJSON(*m), text);
    EXPECT_EQ(ToJSON(RepoMetadata{}),
              R"({"schemaVersion":"","repoName":"","lastUpdated":"","totalCount":0,"items":[]})");

    // Each document has one wrong value. 1.5 fails because the count must be whole, and [[]] shows
    // that list elements are checked too.
    for (const char* bad : {R"({"totalCount":"2"})",
                            R"({"totalCount":1.5})",
                            R"({"items":{}})",
                            R"({"items":[[]]})",
                            R"({"repoName":false})"}) {
        EXPECT_FALSE(FromJSON<RepoMetadata>(bad)) << bad;
    }
}

TEST(TemplateUpdateResultJSONTest, DetailsAlwaysOthersOnlyWhenSet) {
    EXPECT_EQ(ToJSON(TemplateUpdateResult{}),
              R"({"added":0,"updated":0,"skipped":0,"failed":0,"details":[]})");

    TemplateUpdateResult r;
    r.Added = 1;
    r.Failed = 1;
    // The empty fourth text of the first entry drops its "error" key, while "boom" in the second
    // one is written.
    r.Details = {{"nginx", "plugin", "added", ""}, {"web", "scenario", "failed", "boom"}};
    r.Warnings = {"source b: timeout"};
    r.Sources = {{"a", "main", "http://a", true, ""}, {"b", "backup", "http://b", false, "x"}};
    const std::string text = ToJSON(r);
    EXPECT_EQ(text,
              R"({"added":1,"updated":0,"skipped":0,"failed":1,"details":[{"name":"nginx",)"
              R"("kind":"plugin","action":"added"},{"name":"web","kind":"scenario",)"
              R"("action":"failed","error":"boom"}],"warnings":["source b: timeout"],)"
              R"("sources":[{"id":"a","name":"main","url":"http://a","ok":true},)"
              R"({"id":"b","name":"backup","url":"http://b","ok":false,"error":"x"}]})");
    auto back = FromJSON<TemplateUpdateResult>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(ToJSON(*back), text);
}

} // namespace
} // namespace dorvane::models
