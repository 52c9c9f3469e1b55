/*
 * Pins how a Scenario is written and read as JSON and as YAML, and how an ExecutionPlan is written
 * and read as JSON. Most scenario tests start from sampleScenario(), adjust a few fields and
 * compare exact text, or send the value through YAML and back. The two formats differ on
 * purpose-built inputs: JSON keys match in any case and numbers become float64, whereas YAML keys
 * match exactly and whole numbers become int. Errors are compared by message, with the line number
 * in the YAML ones.
 */
#include "models/codec.hpp"
#include "models/scenario.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::models {
namespace {

// Builds two steps, the first with a nested configuration and the second with none, so that both a
// written and an omitted config are covered. Tests address the steps by index, so their order
// matters. The version "1.10" would lose its zero if it were ever handled as a number.
Scenario sampleScenario() {
    Scenario s;
    s.ID = "0123456789ab";
    s.Kind = "scenario";
    s.Name = "web";
    s.Version = "1.10";
    ScenarioPlugin nginx;
    nginx.Name = "nginx-1.0.0";
    nginx.Action = "deploy";
    nginx.Config =
        base::Value::parse(R"({"port": 8080, "hosts": ["a", "b"], "tls": {"on": true}})");
    ScenarioPlugin redis;
    redis.Name = "redis-7.0.0";
    redis.Action = "install";
    s.Plugins = {nginx, redis};
    return s;
}

TEST(ScenarioJSONTest, DescriptionAlwaysDisplayNameOnlyWhenSet) {
    Scenario s = sampleScenario();
    // Configuration keys come out sorted: port, hosts, tls went in, and hosts, port, tls are
    // expected. The redis step has no configuration and therefore no config key.
    EXPECT_EQ(ToJSON(s),
              R"({"id":"0123456789ab","kind":"scenario","name":"web","description":"",)"
              R"("version":"1.10","plugins":[{"name":"nginx-1.0.0","action":"deploy",)"
              R"("config":{"hosts":["a","b"],"port":8080,"tls":{"on":true}}},)"
              R"({"name":"redis-7.0.0","action":"install"}]})");
    s.DisplayName = "Web stack";
    s.Plugins.clear();
    EXPECT_EQ(ToJSON(s),
              R"({"id":"0123456789ab","kind":"scenario","name":"web","displayName":"Web stack",)"
              R"("description":"","version":"1.10","plugins":[]})");
}

TEST(ScenarioJSONTest, ReadsAnyCaseAndRejectsWrongKinds) {
    auto s = FromJSON<Scenario>(
        R"({"NAME":"web","DisplayName":"W","Plugins":[{"Name":"a-1","CONFIG":{"k":1}}]})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Name, "web");
    EXPECT_EQ(s->DisplayName, "W");
    ASSERT_EQ(s->Plugins.size(), 1U);
    // A number in JSON is held as float64 even when it is whole; the YAML tests below expect int
    // for the same kind of value.
    EXPECT_EQ(base::TypeName(s->Plugins[0].Config["k"]), "float64");

    for (const char* bad : {R"({"plugins":{}})",
                            R"({"plugins":["x"]})",
                            R"({"plugins":[{"config":[1]}]})",
                            R"({"version":1.1})",
                            "[]"}) {
        EXPECT_FALSE(FromJSON<Scenario>(bad)) << bad;
    }
}

TEST(ScenarioYAMLTest, ExactDocument) {
    Scenario s = sampleScenario();
    s.Description = "Web: nginx & redis";
    auto yaml = ScenarioToYAML(s);
    ASSERT_TRUE(yaml) << yaml.error().message();
    // Quotes appear where the bare text would read back as something else: "1.10" as a number,
    // "on" as a boolean, and the description because of its colon and blank. The id needs none,
    // since its letters keep it from being a number.
    EXPECT_EQ(*yaml, R"(id: 0123456789ab
kind: scenario
name: web
description: "Web: nginx & redis"
version: "1.10"
plugins:
    - name: nginx-1.0.0
      action: deploy
      config:
        hosts:
            - a
            - b
        port: 8080
        tls:
            "on": true
    - name: redis-7.0.0
      action: install
)");
}

TEST(ScenarioYAMLTest, EmptyFieldsAndNoSteps) {
    Scenario s;
    s.Name = "true"; // a name that must stay text
    auto yaml = ScenarioToYAML(s);
    ASSERT_TRUE(yaml) << yaml.error().message();
    EXPECT_EQ(*yaml, R"(id: ""
kind: ""
name: "true"
description: ""
version: ""
plugins: []
)");
    auto back = ScenarioFromYAML(*yaml);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Name, "true");
    EXPECT_TRUE(back->Plugins.empty());
}

TEST(ScenarioYAMLTest, RoundTripKeepsTextsAndConfigTypes) {
    Scenario s = sampleScenario();
    s.DisplayName = "Web — 部署";
    s.Description = "line one\nline two: \"quoted\"\t#tag";
    s.Version = "1.0";
    // These texts look like other kinds of value: "0o17" like an octal number, "yes" like a
    // boolean. They must come back as texts, next to a real null and real numbers.
    s.Plugins[1].Config = base::Value::parse(R"({"mode": "0o17", "count": 3, "ratio": 0.25,
                                                  "empty": "", "none": null, "yes": "yes"})");
    auto yaml = ScenarioToYAML(s);
    ASSERT_TRUE(yaml) << yaml.error().message();
    auto back = ScenarioFromYAML(*yaml);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *yaml;
    // The JSON text does not reveal whether 8080 is held as int or float64, so the types are
    // checked separately afterwards.
    EXPECT_EQ(ToJSON(*back), ToJSON(s)) << *yaml;
    // Whole numbers read back from YAML are ints, as a person would write them.
    EXPECT_EQ(base::TypeName(back->Plugins[0].Config["port"]), "int");
    EXPECT_EQ(base::TypeName(back->Plugins[1].Config["ratio"]), "float64");
    EXPECT_EQ(back->Plugins[1].Config["mode"], "0o17");
}

TEST(ScenarioYAMLTest, ReadsKeysExactlyAndScalarsAsWritten) {
    // "Name" does not match the field, so "web" stays. The unquoted 2.10 goes into a text field as
    // written and keeps its zero, a key without a value gives empty text, and the bare dash at the
    // end still counts as a step.
    auto s = ScenarioFromYAML(R"(
name: web
Name: ignored
version: 2.10
description:
unknown: [1, 2]
plugins:
  - name: nginx-1.0.0
    action: deploy
    config:
      port: 8080
      ratio: 1.5
      flag: true
      label: "8080"
  -
)");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Name, "web");
    EXPECT_EQ(s->Version, "2.10");
    EXPECT_EQ(s->Description, "");
    ASSERT_EQ(s->Plugins.size(), 2U);
    const auto& config = s->Plugins[0].Config;
    EXPECT_EQ(base::TypeName(config["port"]), "int");
    EXPECT_EQ(base::TypeName(config["ratio"]), "float64");
    EXPECT_EQ(base::TypeName(config["flag"]), "bool");
    EXPECT_EQ(base::TypeName(config["label"]), "string");
    EXPECT_TRUE(s->Plugins[1].Name.empty());
}

TEST(ScenarioYAMLTest, WrongKindsAreErrors) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    const std::vector<Case> cases{
        {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into Scenario"},
        {"just text\n", "yaml: line 1: cannot unmarshal !!str into Scenario"},
        {"name: [a]\n", "yaml: line 1: cannot unmarshal !!seq into string"},
        {"name: web\nplugins: nginx\n",
         "yaml: line 2: cannot unmarshal !!str into []ScenarioPlugin"},
        {"plugins:\n  - nginx\n", "yaml: line 2: cannot unmarshal !!str into ScenarioPlugin"},
        {"plugins:\n  - name: a\n    config: [1]\n",
         "yaml: line 3: cannot unmarshal !!seq into map[string]interface {}"},
        {"name: a\nname: b\n", R"(yaml: line 2: mapping key "name" already defined at line 1)"},
        {"name: [\n", "yaml-cpp: error at line"},
    };
    for (const auto& c : cases) {
        auto s = ScenarioFromYAML(c.yaml);
        ASSERT_FALSE(s) << c.yaml;
        // Only the start is compared, because the parser's own message for "name: [" goes on with
        // a position and wording not pinned here.
        EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    }
    // Empty input is not an error; it gives a scenario with empty fields.
    auto empty = ScenarioFromYAML("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Name.empty());
}

TEST(ExecutionPlanJSONTest, FieldsInOrder) {
    ExecutionPlan plan;
    plan.ScenarioID = "s";
    plan.ScenarioName = "web";
    ExecutionPlugin p;
    p.Name = "nginx";
    p.PluginVersion = "1.0.0";
    p.Action = "deploy";
    p.PluginIndex = 1;
    plan.Plugins.push_back(p);
    plan.TotalPlugins = 1;
    plan.EstimatedTime = "5m0s";
    const std::string text = ToJSON(plan);
    // A plan step writes "config":null when it has no configuration, unlike a scenario step, which
    // drops the key.
    EXPECT_EQ(text,
              R"({"scenario_id":"s","scenario_name":"web","plugins":[{"name":"nginx",)"
              R"("plugin_version":"1.0.0","action":"deploy","config":null,)"
              R"("plugin_index":1}],"total_plugins":1,"estimated_time":"5m0s"})");
    auto back = FromJSON<ExecutionPlan>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(ToJSON(*back), text);
}

} // namespace
} // namespace dorvane::models
