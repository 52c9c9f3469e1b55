/*
 * Covers reading plugin definitions from YAML and converting them to and from JSON. One sample
 * document feeds both the YAML test and the JSON round trip, so a field lost in either direction
 * shows up. Smaller inputs cover absent sections, values of the wrong kind, and the difference
 * between an empty section and a missing one.
 */
#include "models/codec.hpp"
#include "models/plugin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::models {
namespace {

// The sample mixes cases on purpose: unquoted numbers, defaults of several kinds, a setting
// without a default, an action with one field, and a key, "extra", that the reader must skip
// without an error. Several checks index into it by position, so the order of the "could" list
// matters.
constexpr const char* kMetaYAML = R"(schemaVersion: v1
kind: plugin
baseinfo:
  name: nginx
  pluginVersion: 1.10
  displayName: Nginx
  description: Web server
precondition:
  os: linux
  port: 80
settings:
  must: [hosts, port]
  could:
    - key: workers
      type: string
      default: 4
    - key: tags
      type: string[]
      default: [a, b]
    - key: mode
      type: string
  map:
    hosts: targets
run:
  executorType: ansible
  actions:
    deploy:
      name: deploy
      description: Install it
      workingDir: .
      playbook: site.yml
      inventory: hosts.ini
    remove:
      playbook: remove.yml
id: ignored-by-catalogue
extra: [1, 2]
)";

TEST(PluginDefinitionYAMLTest, ReadsMetaYAML) {
    auto d = PluginDefinitionFromYAML(kMetaYAML);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->SchemaVersion, "v1");
    EXPECT_EQ(d->BaseInfo.Name, "nginx");
    EXPECT_EQ(d->BaseInfo.PluginVersion, "1.10"); // the text as written, not the float 1.1
    // A number becomes text here, because the precondition map holds strings.
    EXPECT_EQ(d->Precondition.at("port"), "80");
    ASSERT_TRUE(d->Settings.has_value());
    EXPECT_EQ(d->Settings->Must, (std::vector<std::string>{"hosts", "port"}));
    ASSERT_EQ(d->Settings->Could.size(), 3U);
    // The default keeps its own YAML kind: 4 stays an integer although the field declares its type
    // as string.
    EXPECT_EQ(base::TypeName(d->Settings->Could[0].Default), "int");
    EXPECT_EQ(base::ValueText(d->Settings->Could[1].Default), "[a b]");
    EXPECT_TRUE(d->Settings->Could[2].Default.is_null());
    EXPECT_EQ(d->Settings->Map.at("hosts"), "targets");
    EXPECT_EQ(d->Run.ExecutorType, "ansible");
    ASSERT_EQ(d->Run.Actions.size(), 2U);
    EXPECT_EQ(d->Run.Actions.at("deploy").Inventory, "hosts.ini");
    EXPECT_EQ(d->Run.Actions.at("remove").Playbook, "remove.yml");
    EXPECT_EQ(d->ID, "ignored-by-catalogue");
}

TEST(PluginDefinitionYAMLTest, AbsentSectionsStayEmpty) {
    // Here "settings" and "run" are present but have no value. That counts as absent rather than
    // as a wrong kind: settings stays unset, and run keeps its empty default.
    auto d = PluginDefinitionFromYAML("baseinfo:\n  name: x\nsettings:\nrun:\n");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->BaseInfo.Name, "x");
    EXPECT_TRUE(d->SchemaVersion.empty()); // defaults are the catalogue's job
    EXPECT_FALSE(d->Settings.has_value());
    EXPECT_TRUE(d->Run.Actions.empty());
}

TEST(PluginDefinitionYAMLTest, WrongKindsAreErrors) {
    struct Case {
        std::string yaml;
        std::string error;
    };
    const std::vector<Case> cases{
        {"[1]\n", "yaml: line 1: cannot unmarshal !!seq into PluginDefinition"},
        {"baseinfo: nginx\n", "yaml: line 1: cannot unmarshal !!str into BaseInfo"},
        {"baseinfo:\n  name: {a: b}\n", "yaml: line 2: cannot unmarshal !!map into string"},
        {"precondition: [a]\n", "yaml: line 1: cannot unmarshal !!seq into map[string]string"},
        {"settings:\n  must: hosts\n", "yaml: line 2: cannot unmarshal !!str into []string"},
        {"settings:\n  could: {key: x}\n",
         "yaml: line 2: cannot unmarshal !!map into []SettingField"},
        {"settings:\n  could: [x]\n", "yaml: line 2: cannot unmarshal !!str into SettingField"},
        {"run:\n  actions: [deploy]\n",
         "yaml: line 2: cannot unmarshal !!seq into map[string]Action"},
        {"run:\n  actions:\n    deploy: site.yml\n",
         "yaml: line 3: cannot unmarshal !!str into Action"},
        {"run: [1]\n", "yaml: line 1: cannot unmarshal !!seq into Run"},
    };
    for (const auto& c : cases) {
        auto d = PluginDefinitionFromYAML(c.yaml);
        // ASSERT ends the whole test, so the first document wrongly accepted keeps the later ones
        // from running; a mere difference in wording doesn't.
        ASSERT_FALSE(d) << c.yaml;
        EXPECT_EQ(d.error().message(), c.error) << c.yaml;
    }
}

TEST(PluginDefinitionJSONTest, OmitsEmptyAndRoundTrips) {
    PluginDefinition d;
    d.SchemaVersion = "v1";
    d.Kind = "plugin";
    d.BaseInfo.Name = "nginx";
    d.BaseInfo.PluginVersion = "1.0.0";
    d.Run.ExecutorType = "ansible";
    // The action is filled by position. Its empty strings must vanish from the JSON, leaving name
    // and playbook; the unset settings and empty precondition vanish too.
    d.Run.Actions["deploy"] = Action{"deploy", "", "", "site.yml", "", ""};
    d.ID = "0123456789ab";
    EXPECT_EQ(ToJSON(d),
              R"({"schemaVersion":"v1","kind":"plugin","baseinfo":{"name":"nginx",)"
              R"("pluginVersion":"1.0.0"},"run":{"executorType":"ansible","actions":{"deploy":)"
              R"({"name":"deploy","playbook":"site.yml"}}},"id":"0123456789ab"})");

    auto full = PluginDefinitionFromYAML(kMetaYAML);
    ASSERT_TRUE(full);
    const std::string text = ToJSON(*full);
    auto back = FromJSON<PluginDefinition>(text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the two texts checks every written field at once, without needing an equality
    // operator on the structs.
    EXPECT_EQ(ToJSON(*back), text);
    EXPECT_NE(text.find(R"("settings":{"must":["hosts","port"],"could":[{"key":"workers",)"
                        R"("type":"string","default":4},)"),
              std::string::npos)
        << text;
    // Unlike other empty fields, a missing default is written, as null. The number 4 above stays
    // unquoted, so its kind survives the round trip.
    EXPECT_NE(text.find(R"({"key":"mode","type":"string","default":null})"), std::string::npos);
}

TEST(PluginDefinitionJSONTest, EmptySettingsAreStillWritten) {
    PluginDefinition d;
    // An engaged but empty optional must give "settings":{}, so that a reader can tell it from a
    // definition with no settings at all.
    d.Settings = Settings{};
    EXPECT_NE(ToJSON(d).find(R"("settings":{})"), std::string::npos) << ToJSON(d);
}

TEST(PluginInfoJSONTest, ShortForm) {
    PluginInfo p{"0123456789ab", BaseInfo{"nginx", "1.0.0", "", "Web"}};
    EXPECT_EQ(ToJSON(p),
              R"({"id":"0123456789ab","baseinfo":{"name":"nginx",)"
              R"("pluginVersion":"1.0.0","description":"Web"}})");
    // Keys match regardless of case at both levels, and fields left out of the input aren't an
    // error. A string in place of the baseinfo object is one.
    auto back = FromJSON<PluginInfo>(R"({"Id":"x","BaseInfo":{"PLUGINVERSION":"2"}})");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->ID, "x");
    EXPECT_EQ(back->BaseInfo.PluginVersion, "2");
    EXPECT_FALSE(FromJSON<PluginInfo>(R"({"baseinfo":"x"})"));
}

} // namespace
} // namespace dorvane::models
