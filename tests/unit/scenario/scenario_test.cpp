/*
 * Checks the scenario layer from YAML text to stored record. The parser turns a document into a
 * scenario and validates it, the executor turns a scenario and caller parameters into a plan of
 * plugin steps, and the manager validates, stores, looks up and deletes through a storage object.
 * The plan tests resolve steps against real plugin archives in a temporary directory, while the
 * manager runs once over file storage and once over a fake that records its calls. Error texts are
 * mostly compared in full, so a wording change in these layers shows up here.
 */
#include "base/files.hpp"
#include "models/ambiguous_id_error.hpp"
#include "plugin/manager.hpp"
#include "plugin/plugin_fixture.hpp"
#include "scenario/executor.hpp"
#include "scenario/manager.hpp"
#include "scenario/parser.hpp"
#include "storage/file_storage.hpp"
#include "support/capture_stdout.hpp"
#include "support/fake_storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dorvane::scenario {
namespace {

using testing::MetaYAML;
using testing::PluginArchive;

// ID and Kind stay empty here, so a test that later finds them set knows that the code under test
// filled them in.
models::Scenario makeScenario(std::vector<models::ScenarioPlugin> steps) {
    models::Scenario s;
    s.Name = "stack";
    s.Version = "1.0";
    s.Plugins = std::move(steps);
    return s;
}

TEST(ScenarioParser, ContentIDComesFromTheBytes) {
    ScenarioParserImpl parser;
    const std::string doc =
        "id: mine\nname: a\nversion: '1'\nplugins:\n  - {name: p-1, action: x}\n";
    auto first = parser.ParseYAML(doc);
    auto again = parser.ParseYAML(doc);
    // A trailing YAML comment changes no field but does change the bytes, so the ID must change
    // too. The document's own "id: mine" has no influence: the parsed ID equals the hash of the
    // text.
    auto comment = parser.ParseYAML(doc + "# note\n");
    ASSERT_TRUE(first && again && comment);
    EXPECT_EQ(first->ID, ContentID(doc));
    EXPECT_EQ(first->ID.size(), 12u);
    EXPECT_EQ(first->ID, again->ID);
    EXPECT_NE(first->ID, comment->ID);
    EXPECT_EQ(first->Kind, "scenario");

    auto bad = parser.ParseYAML("name: [unclosed");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("failed to parse YAML: "))
        << bad.error().message();
}

// An empty error marks a scenario that must pass; other text is the complete message expected from
// Validate.
struct ValidateCase {
    std::string name;
    models::Scenario scenario;
    std::string error;
};

class ValidateScenario : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateScenario, ReportsTheFirstViolation) {
    auto result = ScenarioParserImpl{}.Validate(GetParam().scenario);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(result) << result.error().message();
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), GetParam().error);
    }
}

// The scenario is taken by value, so blanking the field named by the member pointer leaves the
// shared kValid untouched.
models::Scenario without(models::Scenario s, std::string models::Scenario::*field) {
    s.*field = "";
    return s;
}

const auto kValid = makeScenario({{"a-1", "deploy", {}}, {"b-2", "run", {}}});

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ValidateScenario,
    ::testing::Values(
        ValidateCase{"valid", kValid, ""},
        ValidateCase{
            "no_name", without(kValid, &models::Scenario::Name), "scenario name is required"},
        ValidateCase{"no_version",
                     without(kValid, &models::Scenario::Version),
                     "scenario version is required"},
        ValidateCase{"no_steps", makeScenario({}), "scenario must contain at least one plugin"},
        ValidateCase{"second_step_without_name",
                     makeScenario({{"a-1", "x", {}}, {"", "y", {}}}),
                     "plugin name is required for plugin at index 1"},
        ValidateCase{"second_step_without_action",
                     makeScenario({{"a-1", "x", {}}, {"b-2", "", {}}}),
                     "plugin action is required for plugin b-2"}),
    [](const auto& p) { return p.param.name; });

// Both archives are on disk before the plugin manager is built over the same base directory.
// Members are destroyed in reverse order, so the executor goes before the temporary directory it
// was set up on; keep tmp declared first.
class ScenarioPlans : public ::testing::Test {
protected:
    ScenarioPlans() {
        tmp.Write("base/template/plugins/demo.tar.gz", PluginArchive(MetaYAML("demo", "1.2.0")));
        tmp.Write("base/template/plugins/my-plugin.tar.gz",
                  PluginArchive(MetaYAML("my-plugin", "2.1")));
        auto plugins = plugin::NewPluginManagerWithExtractor(
            (tmp / "base").string(), std::make_shared<archive::DefaultArchiveExtractor>());
        EXPECT_TRUE(plugins) << plugins.error().message();
        executor = std::make_unique<ScenarioExecutorImpl>(std::make_shared<ScenarioParserImpl>(),
                                                          *plugins);
    }
    dorvane::testing::TempDir tmp;
    std::unique_ptr<ScenarioExecutorImpl> executor;
};

TEST_F(ScenarioPlans, MergesParametersUnderStepConfiguration) {
    // The key "model" is given twice: the step's own value "step" wins over the parameter "param".
    // Keys found on one side only, "region" and "replicas", are both kept. The step name
    // "demo-1.2.0" is split into plugin "demo" and version "1.2.0".
    auto s = makeScenario({{"demo-1.2.0", "deploy", {{"replicas", 3}, {"model", "step"}}}});
    s.ID = "abc";
    auto plan = executor->CreateExecutionPlan(s, {{"model", "param"}, {"region", "eu"}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->ScenarioID, "abc");
    EXPECT_EQ(plan->TotalPlugins, 1);
    EXPECT_EQ(plan->EstimatedTime, "30s");
    ASSERT_EQ(plan->Plugins.size(), 1u);
    const auto& step = plan->Plugins[0];
    EXPECT_EQ(step.Name, "demo");
    EXPECT_EQ(step.PluginVersion, "1.2.0");
    EXPECT_EQ(step.ExecutorType, "ansible");
    EXPECT_EQ(step.PluginIndex, 0);
    EXPECT_EQ(step.Config, base::Value({{"model", "step"}, {"region", "eu"}, {"replicas", 3}}));

    // Null parameters together with an empty step configuration must yield an empty object, not
    // null.
    auto empty =
        executor->CreateExecutionPlan(makeScenario({{"demo-1.2.0", "deploy", {}}}), nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Plugins[0].Config, base::Value::object());
}

TEST_F(ScenarioPlans, EstimatesThirtySecondsPerStep) {
    // Two steps make 60 seconds, printed "1m0s"; 120 steps make 3600 seconds, printed "1h0m0s".
    // Units below the largest one are printed even when zero. The plugin name contains a hyphen
    // itself, so "my-plugin-2.1" also shows that the version is not cut off at the first hyphen.
    for (auto [steps, text] :
         std::vector<std::pair<int, std::string>>{{2, "1m0s"}, {3, "1m30s"}, {120, "1h0m0s"}}) {
        std::vector<models::ScenarioPlugin> list(static_cast<std::size_t>(steps),
                                                 {"my-plugin-2.1", "deploy", {}});
        auto plan = executor->CreateExecutionPlan(makeScenario(list), nullptr);
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(plan->EstimatedTime, text);
        EXPECT_EQ(plan->Plugins.back().PluginIndex, steps - 1);
    }
}

TEST_F(ScenarioPlans, RefusesBadNamesAndMissingPlugins) {
    struct Case {
        std::string step;
        std::string error;
    };
    // The first two names fail on their form, one for lack of a hyphen and one because "latest" is
    // not accepted as a version. The third is well formed but asks for 9.9 where the fixture wrote
    // only 1.2.0, so it fails in the lookup.
    for (const auto& c : std::vector<Case>{
             {"nohyphen", "invalid plugin name \"nohyphen\""},
             {"demo-latest", "invalid plugin name \"demo-latest\""},
             {"demo-9.9", "plugin demo-9.9 not found: plugin demo pluginVersion 9.9 not found"}}) {
        auto plan = executor->CreateExecutionPlan(makeScenario({{c.step, "deploy", {}}}), nullptr);
        ASSERT_FALSE(plan) << c.step;
        EXPECT_EQ(plan.error().message(), c.error);
    }
    // The plugins a-1 and b-2 are not installed either, yet the message is about the version:
    // validation runs before plugins are looked up.
    auto invalid =
        executor->CreateExecutionPlan(without(kValid, &models::Scenario::Version), nullptr);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(),
              "scenario validation failed: scenario version is required");
}

TEST(ScenarioManager, StoresValidatesAndFinds) {
    dorvane::testing::TempDir tmp;
    auto store = storage::NewFileStorage(tmp.path().string());
    ASSERT_TRUE(store);
    std::shared_ptr<storage::Storage> shared = std::move(*store);
    ScenarioManagerImpl manager(std::make_shared<ScenarioParserImpl>(), shared);

    auto invalid = makeScenario({});
    auto refused = manager.CreateScenario(invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "scenario validation failed: scenario must contain at least one plugin");

    auto s = makeScenario({{"demo-1.2.0", "deploy", {}}});
    // CreateScenario writes the ID and Kind back into its argument, which is what makes s.ID
    // usable for the lookup below.
    ASSERT_TRUE(manager.CreateScenario(s));
    EXPECT_EQ(s.ID.size(), 12u);
    EXPECT_EQ(s.Kind, "scenario");
    auto listed = manager.ListScenarios();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(manager.ValidateScenario(s.ID));

    auto missing = manager.ValidateScenario("nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "scenario not found: scenario nothing-here not found");
}

// Storage reports how an identifier that named no file was resolved; the
// manager prints those notices on standard output, byte for byte, for each
// operation that looks a scenario up or removes one.
TEST(ScenarioManager, PrintsWhatTheLookupHasToTell) {
    auto store = std::make_shared<dorvane::testing::FakeStorage>();
    const std::string found = "Info: Scenario found by name 'web' in file a-web.yaml\n";
    const std::string several =
        "Warning: Multiple scenarios found with name 'web'. Using first match: a-web.yaml\n";
    store->Scenarios["web"] = {makeScenario({{"demo-1.2.0", "deploy", {}}}), {found, several}};
    store->Scenarios["plain"] = {makeScenario({{"demo-1.2.0", "deploy", {}}}), {}};
    store->DeleteNotices = {
        "Info: Scenario 'web' deleted from file a-web.yaml (matched by name)\n"};
    ScenarioManagerImpl manager(std::make_shared<ScenarioParserImpl>(), store);

    struct Case {
        std::string name;
        std::function<bool()> call;
        std::string printed;
    };
    // The cases share one fake and run in this order. "delete_by_name" removes "web", so the last
    // two calls must fail and print nothing; their lambdas negate the result so that true means
    // "as expected" throughout.
    const std::vector<Case> cases{
        {"get_by_name", [&] { return manager.GetScenario("web").has_value(); }, found + several},
        {"get_by_stem", [&] { return manager.GetScenario("plain").has_value(); }, ""},
        {"validate_by_name",
         [&] { return manager.ValidateScenario("web").has_value(); },
         found + several},
        {"delete_by_name",
         [&] { return manager.DeleteScenario("web").has_value(); },
         store->DeleteNotices.front()},
        {"get_missing", [&] { return !manager.GetScenario("web").has_value(); }, ""},
        {"delete_missing", [&] { return !manager.DeleteScenario("web").has_value(); }, ""},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the output of earlier cases out of the comparison.
        dorvane::testing::CaptureStdout out;
        EXPECT_TRUE(c.call()) << c.name;
        EXPECT_EQ(out.Text(), c.printed) << c.name;
    }
    // One storage call per operation, failed ones included; validation reaches the storage through
    // FindScenario.
    EXPECT_EQ(store->Calls(),
              (std::vector<std::string>{"FindScenario web",
                                        "FindScenario plain",
                                        "FindScenario web",
                                        "DeleteScenario web",
                                        "FindScenario web",
                                        "DeleteScenario web"}));
}

} // namespace
} // namespace dorvane::scenario
