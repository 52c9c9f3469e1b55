/*
 * Compares declared settings with a supplied configuration through CheckSettings, then checks how
 * findings are rendered as text by Summary and as JSON by WriteJSON. Findings are grouped by kind:
 * one entry carries a code, and its Details list the keys concerned. The tests pin down what
 * counts as missing and the order in which the kinds appear.
 */
#include "base/json.hpp"
#include "precheck/precheck.hpp"

#include <gtest/gtest.h>

namespace dorvane::precheck {
namespace {

// Dereferences the parse result directly, so the literal passed in has to be valid JSON.
base::Value config(std::string_view json) {
    return *base::json::Parse(json);
}

models::Settings settings(std::vector<std::string> must,
                          std::vector<models::SettingField> could,
                          std::map<std::string, std::string> map) {
    return models::Settings{std::move(must), std::move(could), std::move(map)};
}

// Passes an empty optional, which is different from a Settings whose three lists are empty.
TEST(CheckSettings, NoSettingsIsValidWithEmptyFindings) {
    auto result = CheckSettings(std::optional<models::Settings>{}, base::Value::object());
    EXPECT_TRUE(result.Valid);
    EXPECT_TRUE(result.Errors.empty());
}

// Null for "a" and an empty string for "b" both count as present, so only "c" is listed.
TEST(CheckSettings, PresenceAloneSatisfiesRequiredKeys) {
    auto result = CheckSettings(settings({"a", "b", "c"}, {}, {}), config(R"({"a":null,"b":""})"));
    ASSERT_FALSE(result.Valid);
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_EQ(result.Errors[0].Code, "MUST_FIELDS_MISSING");
    EXPECT_EQ(result.Errors[0].Details, std::vector<std::string>{"c"});
}

// "port" is reported because its declared default is null, even though the config supplies 8080.
// The nameless field is reported despite its default "x", under a placeholder that keeps it
// visible in the list. "ok" passes with an empty type, since it has a key and a default.
TEST(CheckSettings, OptionalSettingWithoutDefaultIsAFindingEvenWhenSupplied) {
    auto result = CheckSettings(
        settings({}, {{"port", "int", nullptr}, {"", "string", "x"}, {"ok", "", 1}}, {}),
        config(R"({"port":8080})"));
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_EQ(result.Errors[0].Code, "COULD_DEFAULTS_MISSING");
    EXPECT_EQ(result.Errors[0].Details, (std::vector<std::string>{"port", "<empty key>"}));
}

// "model" is supplied under its source name and "replicas" under its target name, and either is
// enough. For "gpu" neither "gpu" nor "device" is there, and the finding names the source key.
TEST(CheckSettings, MappingIsFedBySourceOrTarget) {
    auto s = settings({}, {}, {{"model", "model_path"}, {"size", "replicas"}, {"gpu", "device"}});
    auto result = CheckSettings(s, config(R"({"model":"/m","replicas":2})"));
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_EQ(result.Errors[0].Code, "MAP_SOURCE_FIELDS_MISSING");
    EXPECT_EQ(result.Errors[0].Details, std::vector<std::string>{"gpu"});
}

// With a default-constructed Value as config, no key is found, so one finding of each kind
// appears; their order is required keys, defaults, then mappings.
TEST(CheckSettings, FindingsComeInCheckOrder) {
    auto s = settings({"model_path"}, {{"tag", "string", nullptr}}, {{"gpu", "device"}});
    auto result = CheckSettings(s, base::Value());
    ASSERT_EQ(result.Errors.size(), 3u);
    EXPECT_EQ(result.Errors[0].Code, "MUST_FIELDS_MISSING");
    EXPECT_EQ(result.Errors[1].Code, "COULD_DEFAULTS_MISSING");
    EXPECT_EQ(result.Errors[2].Code, "MAP_SOURCE_FIELDS_MISSING");
}

// Details are separated by spaces and findings by "; ". The last finding has no details, so its
// colon and brackets are dropped as well.
TEST(Summary, JoinsFindingsWithDetailsInBrackets) {
    PrecheckResult result{false,
                          {{"MUST_FIELDS_MISSING",
                            "Missing required configuration parameters",
                            {"model_path", "port"}},
                           {"COULD_DEFAULTS_MISSING",
                            "Missing default values for optional configuration parameters",
                            {"<empty key>"}},
                           {"X", "No details", {}}}};
    EXPECT_EQ(Summary(result),
              "[MUST_FIELDS_MISSING] Missing required configuration parameters: [model_path port]; "
              "[COULD_DEFAULTS_MISSING] Missing default values for optional configuration "
              "parameters: [<empty key>]; [X] No details");
}

TEST(PrecheckError, JSONLeavesOutEmptyDetails) {
    base::json::Writer w;
    WriteJSON(w, PrecheckError{"C", "m <x>", {}});
    EXPECT_EQ(w.str(), R"({"code":"C","message":"m \u003cx\u003e"})");
    base::json::Writer w2;
    WriteJSON(w2, PrecheckError{"C", "m", {"a"}});
    EXPECT_EQ(w2.str(), R"({"code":"C","message":"m","details":["a"]})");
}

} // namespace
} // namespace dorvane::precheck
