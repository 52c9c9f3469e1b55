/*
 * Checks how runtime settings are merged with a plugin's declared settings, and how a built-in
 * deploy value is filled in. Table rows pair a YAML settings block with a runtime value and state
 * either the merged JSON or the expected error. One parameterised body parses the settings, runs
 * the injector and compares the outcome. Separate tests call mergeConfig for its trace of where
 * values came from, and ApplyBuiltinDeployConfig for the in-place change it makes. Results are
 * compared as encoded text, so expected strings are compact and list their keys in sorted order.
 */
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "plugin/builtin_deploy_config.hpp"
#include "plugin/injector.hpp"

#include <gtest/gtest.h>

namespace dorvane::plugin {
namespace {

// Goes from text to a node tree and from there to models::Settings. The checks are EXPECT because
// gtest's ASSERT macros return void and so do not compile in a function that returns a value.
models::Settings settingsFromYAML(std::string_view yaml) {
    auto node = base::yaml::Load(yaml);
    EXPECT_TRUE(node) << node.error().message();
    models::Settings s;
    auto read = models::ReadYAML(*node, s);
    EXPECT_TRUE(read) << read.error().message();
    return s;
}

struct InjectCase {
    // Becomes part of the gtest test name, so it must be unique in the table and made of letters,
    // digits and underscores.
    std::string name;
    std::string settings; // YAML of the settings block
    base::Value runtime;  // JSON-typed unless built from YAML
    std::string merged;   // compact JSON of the merged map; empty when injection fails
    std::string code;     // InjectorError code when it fails
    std::string message;
};

// The result is dereferenced unchecked, so the text must be valid JSON. Numbers read here are
// named float64 in type errors.
base::Value json(std::string_view text) {
    return *base::json::Parse(text);
}

// A whole number keeps its integer kind here: 8080 is refused as "int", where the same number from
// json() is refused as "float64".
base::Value yaml(std::string_view text) {
    return *base::yaml::Parse(text);
}

// Leaves code empty, which is what sends the row down the success branch of the test body.
InjectCase ok(std::string name, std::string settings, base::Value runtime, std::string merged) {
    return {std::move(name), std::move(settings), std::move(runtime), std::move(merged), "", ""};
}

// The code passed here must not be empty, or the test body would take the row for one that should
// merge.
InjectCase fails(std::string name,
                 std::string settings,
                 base::Value runtime,
                 std::string code,
                 std::string message) {
    return {std::move(name),
            std::move(settings),
            std::move(runtime),
            "",
            std::move(code),
            std::move(message)};
}

class Inject : public testing::TestWithParam<InjectCase> {};

TEST_P(Inject, MergesOrExplains) {
    const auto& c = GetParam();
    // The injector gets this copy, so the parameter stays as the original to compare with after
    // the call. The comparison runs before the branch and so covers failing merges too.
    base::Value runtime = c.runtime;
    auto merged = defaultInjector{}.Inject(settingsFromYAML(c.settings), runtime);
    EXPECT_EQ(runtime, c.runtime) << "the runtime map must not change";
    if (c.code.empty()) {
        ASSERT_TRUE(merged) << merged.error().message();
        // Comparing text also pins the order of list items: ["c","a"] does not equal ["a","c"].
        EXPECT_EQ(base::json::Encode(*merged), c.merged);
        return;
    }
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), c.message);
    // The same text must be found on the error itself and in its typed payload. A null payload
    // ends the test before its fields are read.
    const auto* payload = merged.error().As<InjectorError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->Code, c.code);
    EXPECT_EQ(payload->Message, c.message);
    // Failing rows must carry exactly one detail; its contents are not compared.
    ASSERT_EQ(payload->Details.size(), 1u);
}

// The type is quoted because square brackets have a meaning of their own inside a YAML flow
// mapping and cannot stand in a plain scalar there.
const char* kHosts = "could: [{key: hosts, type: 'string[]'}]";

// A string[] value is split at commas, trimmed and deduplicated: "a, b ,a" gives a, b, a and then
// ["a","b"]. Defaults skip that step, so the default 'a,,b' survives although the same text at
// runtime is refused for its empty item. A runtime null counts as present and beats a default,
// while a null default counts as none. Mapping runs after defaults and checks the value against
// the target's type; by then a string[] source is already a list, hence "got []string" in the last
// row.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Inject,
    testing::Values(
        ok("list_text_trimmed_and_deduplicated",
           kHosts,
           json(R"({"hosts":"a, b ,a"})"),
           R"({"hosts":["a","b"]})"),
        ok("list_keeps_first_occurrence_order",
           kHosts,
           json(R"({"hosts":[" c","a","c "]})"),
           R"({"hosts":["c","a"]})"),
        fails("list_text_with_empty_item",
              kHosts,
              json(R"({"hosts":"a,,b"})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": string[] contains empty item)"),
        fails("list_blank_text",
              kHosts,
              json(R"({"hosts":" \t"})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": empty string[] value)"),
        fails("list_empty",
              kHosts,
              json(R"({"hosts":[]})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": string[] is empty after normalization)"),
        fails("list_with_number",
              kHosts,
              json(R"({"hosts":["a",1]})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": string[] contains non-string float64)"),
        fails("list_from_bool",
              kHosts,
              json(R"({"hosts":true})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": expected string or []string, got bool)"),
        fails("list_from_object",
              kHosts,
              json(R"({"hosts":{"a":1}})"),
              "SETTING_VALUE_INVALID",
              "Invalid value for field \"hosts\": expected string or []string, got "
              "map[string]interface {}"),
        fails("list_from_null",
              kHosts,
              json(R"({"hosts":null})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "hosts": expected string or []string, got <nil>)"),
        fails("string_from_json_number",
              "could: [{key: port, type: string}]",
              json(R"({"port":8080})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "port": expected string, got float64)"),
        fails("string_from_yaml_int",
              "could: [{key: port, type: ' string '}]",
              yaml("port: 8080"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "port": expected string, got int)"),
        fails("string_from_list",
              "could: [{key: port, type: string}]",
              json(R"({"port":["a"]})"),
              "SETTING_VALUE_INVALID",
              R"(Invalid value for field "port": expected string, got []interface {})"),
        ok("string_is_not_trimmed",
           "could: [{key: name, type: string}]",
           json(R"({"name":" x "})"),
           R"({"name":" x "})"),
        ok("uninterpreted_types_pass",
           "could: [{key: port, type: int}, {key: a, type: String}, {key: b, type: ''}]",
           json(R"({"port":8080,"a":1,"b":[2]})"),
           R"({"a":1,"b":[2],"port":8080})"),
        ok("default_fills_absent_key_unnormalised",
           "could: [{key: port, type: int, default: 8000}, {key: hosts, type: "
           "'string[]', default: 'a,,b'}]",
           base::Value::object(),
           R"({"hosts":"a,,b","port":8000})"),
        ok("runtime_null_beats_default",
           "could: [{key: port, type: int, default: 8000}]",
           json(R"({"port":null})"),
           R"({"port":null})"),
        ok("null_default_is_no_default",
           "could: [{key: port, type: int, default: ~}, {key: tag}]",
           base::Value(),
           "{}"),
        ok("mapping_copies_and_keeps_source",
           "map: {model: model_path}",
           json(R"({"model":"/m","model_path":"/old"})"),
           R"({"model":"/m","model_path":"/m"})"),
        ok("default_feeds_mapping",
           "could: [{key: model, default: /d}]\nmap: {model: model_path, gone: x}",
           base::Value::object(),
           R"({"model":"/d","model_path":"/d"})"),
        ok("mapping_target_normalised",
           "could: [{key: hosts_list, type: 'string[]'}]\nmap: {hosts: hosts_list}",
           json(R"({"hosts":"a,b"})"),
           R"({"hosts":"a,b","hosts_list":["a","b"]})"),
        fails(
            "mapping_target_type_refuses_value",
            "could: [{key: port_text, type: string}]\nmap: {port: port_text}",
            json(R"({"port":1})"),
            "MAPPED_SETTING_VALUE_INVALID",
            R"(Invalid mapped value for field "port_text" from key "port": expected string, got float64)"),
        fails(
            "produced_list_named_as_list_of_texts",
            "could: [{key: hosts, type: 'string[]'}, {key: host, type: string}]\n"
            "map: {hosts: host}",
            json(R"({"hosts":"a,b"})"),
            "MAPPED_SETTING_VALUE_INVALID",
            R"(Invalid mapped value for field "host" from key "hosts": expected string, got []string)")),
    [](const auto& param) { return param.param.name; });

TEST(MergeConfig, TracesWhereEveryValueCameFrom) {
    auto settings = settingsFromYAML(
        "could: [{key: port, default: 8000}, {key: model, default: /d}]\nmap: {model: model_path}");
    InjectionTrace trace;
    // One input reaches three kinds of origin, and the trace is filled through the last argument.
    auto merged = mergeConfig(settings, json(R"({"model":"/m","x":1})"), &trace);
    ASSERT_TRUE(merged) << merged.error().message();
    // model has a default, but the runtime value wins. port is missing at runtime and takes 8000.
    // x is not declared and still passes through. model_path is written by the map entry, and its
    // trace names both source and target.
    EXPECT_EQ(trace,
              (InjectionTrace{{"model", "runtime_value"},
                              {"model_path", "mapped_runtime_value:model->model_path"},
                              {"port", "plugin_default"},
                              {"x", "runtime_value"}}));
    // Defaults keep the kind they were written with: a YAML whole number.
    EXPECT_EQ(base::TypeName((*merged)["port"]), "int");
}

TEST(ApplyBuiltinDeployConfig, FillsOnlyAbsentOrBlankText) {
    struct Case {
        std::string name;
        base::Value config;
        std::string want; // compact JSON after the call
    };
    // The built-in value is written as literal text, with $HOME left unexpanded. Whitespace such
    // as " \t\n" counts as blank and is replaced, but 5 and null are present values that are not
    // text, so they stay.
    std::vector<Case> cases{
        {"no_map", base::Value(), R"({"PersistRootDir":"$HOME/.dorvane"})"},
        {"absent", json(R"({"a":1})"), R"({"PersistRootDir":"$HOME/.dorvane","a":1})"},
        {"blank", json(R"({"PersistRootDir":" \t\n"})"), R"({"PersistRootDir":"$HOME/.dorvane"})"},
        {"text", json(R"({"PersistRootDir":"/data"})"), R"({"PersistRootDir":"/data"})"},
        {"number", json(R"({"PersistRootDir":5})"), R"({"PersistRootDir":5})"},
        {"null_is_not_text", json(R"({"PersistRootDir":null})"), R"({"PersistRootDir":null})"},
    };
    // The loop variable is a non-const reference because the call edits config in place.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ApplyBuiltinDeployConfig(c.config));
        EXPECT_EQ(base::json::Encode(c.config), c.want);
    }
    // A list has no keys to fill, so the call must report failure. A null config, by contrast, is
    // turned into a map.
    base::Value list = base::Value::array();
    EXPECT_FALSE(ApplyBuiltinDeployConfig(list));
}

} // namespace
} // namespace dorvane::plugin
