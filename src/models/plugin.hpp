#pragma once

// The plugin definition document (meta.yaml) and the short plugin record.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/value.hpp"
#include "base/yaml.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dorvane::models {

struct BaseInfo {
    std::string Name;
    std::string PluginVersion;
    std::string DisplayName; // omitted when empty
    std::string Description; // omitted when empty
};

struct SettingField {
    std::string Key;
    std::string Type;    // "string", "string[]", ...
    base::Value Default; // null when absent
};

struct Settings {
    std::vector<std::string> Must;          // omitted when empty
    std::vector<SettingField> Could;        // omitted when empty
    std::map<std::string, std::string> Map; // omitted when empty; source key -> target key
};

struct Action {
    std::string Name;
    std::string Description; // omitted when empty
    std::string WorkingDir;  // omitted when empty
    std::string Playbook;
    std::string Inventory; // omitted when empty
    std::string Timeout;   // duration text ("90s", "20m"); omitted when empty
};

struct Run {
    std::string ExecutorType;
    std::map<std::string, Action> Actions;
};

struct PluginDefinition {
    std::string SchemaVersion; // "v1" when not given
    std::string Kind;          // "plugin" when not given
    models::BaseInfo BaseInfo;
    std::map<std::string, std::string> Precondition; // omitted when empty
    std::optional<models::Settings> Settings;        // omitted when absent
    models::Run Run;
    std::string ID;
};

struct PluginInfo {
    std::string ID;
    models::BaseInfo BaseInfo;
};

void WriteJSON(base::json::Writer& w, const BaseInfo& b);
void WriteJSON(base::json::Writer& w, const SettingField& f);
void WriteJSON(base::json::Writer& w, const Settings& s);
void WriteJSON(base::json::Writer& w, const Action& a);
void WriteJSON(base::json::Writer& w, const Run& r);
void WriteJSON(base::json::Writer& w, const PluginDefinition& d);
void WriteJSON(base::json::Writer& w, const PluginInfo& p);

[[nodiscard]] base::Status ReadJSON(const base::Value& v, BaseInfo& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, SettingField& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, Settings& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, Action& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, Run& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, PluginDefinition& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, PluginInfo& out);

// Decodes a meta.yaml document (keys matched exactly, unknown keys ignored,
// no defaults applied: that is the catalogue's job).
[[nodiscard]] base::Result<PluginDefinition> PluginDefinitionFromYAML(std::string_view text);
[[nodiscard]] base::Status ReadYAML(const base::yaml::Node& n, PluginDefinition& out);
[[nodiscard]] base::Status ReadYAML(const base::yaml::Node& n, Settings& out);

} // namespace dorvane::models
