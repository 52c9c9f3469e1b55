/*
 * Converts scenarios and execution plans to and from JSON, and scenarios also to and from YAML.
 * The JSON overloads nest: a scenario or plan opens its array and calls the writer of its step
 * type for each entry. For YAML, ScenarioToYAML drives an emitter directly, while ScenarioFromYAML
 * loads the text into a node tree and hands the root to ReadYAML. The two written forms of a
 * scenario share key names, order and omission rules, so a new field has to be added to both
 * writers and both readers.
 */
#include "models/scenario.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

using base::json::Keys;
using base::json::Writer;

// A step with an empty config gets no config key; ExecutionPlugin differs and writes its config
// unconditionally.
void WriteJSON(Writer& w, const ScenarioPlugin& p) {
    w.BeginObject();
    w.Key("name");
    w.String(p.Name);
    w.Key("action");
    w.String(p.Action);
    if (!detail::IsEmptyMap(p.Config)) {
        w.Key("config");
        w.Value(p.Config);
    }
    w.EndObject();
}

void WriteJSON(Writer& w, const Scenario& s) {
    w.BeginObject();
    w.Key("id");
    w.String(s.ID);
    w.Key("kind");
    w.String(s.Kind);
    w.Key("name");
    w.String(s.Name);
    // Of the scenario's strings only displayName is dropped when empty; an empty description or
    // version is still written as "".
    if (!s.DisplayName.empty()) {
        w.Key("displayName");
        w.String(s.DisplayName);
    }
    w.Key("description");
    w.String(s.Description);
    w.Key("version");
    w.String(s.Version);
    w.Key("plugins");
    w.BeginArray();
    for (const auto& p : s.Plugins) {
        WriteJSON(w, p);
    }
    w.EndArray();
    w.EndObject();
}

void WriteJSON(Writer& w, const ExecutionPlugin& p) {
    w.BeginObject();
    w.Key("name");
    w.String(p.Name);
    w.Key("plugin_version");
    w.String(p.PluginVersion);
    w.Key("action");
    w.String(p.Action);
    if (!p.ExecutorType.empty()) {
        w.Key("executor_type");
        w.String(p.ExecutorType);
    }
    // Written without an emptiness test, so consumers of a plan find the config key on each
    // plugin.
    w.Key("config");
    w.Value(p.Config);
    // The index is the stored field, not the place in the array, so reordering a plan's plugins
    // does not renumber them.
    w.Key("plugin_index");
    w.Int(p.PluginIndex);
    w.EndObject();
}

void WriteJSON(Writer& w, const ExecutionPlan& p) {
    w.BeginObject();
    w.Key("scenario_id");
    w.String(p.ScenarioID);
    w.Key("scenario_name");
    w.String(p.ScenarioName);
    w.Key("plugins");
    w.BeginArray();
    for (const auto& item : p.Plugins) {
        WriteJSON(w, item);
    }
    w.EndArray();
    // Taken from the field rather than from Plugins.size(), so code that adds or removes plugins
    // must update TotalPlugins too.
    w.Key("total_plugins");
    w.Int(p.TotalPlugins);
    w.Key("estimated_time");
    w.String(p.EstimatedTime);
    w.EndObject();
}

base::Status ReadJSON(const base::Value& v, ScenarioPlugin& out) {
    DORVANE_TRY(detail::RequireObject(v, "ScenarioPlugin"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadObject(v, "config", Keys::IgnoreCase, out.Config));
    return {};
}

// Unlike ReadYAML, which accepts a null node, this goes through the object check first. Fields
// read before a failure may stay in `out`.
base::Status ReadJSON(const base::Value& v, Scenario& out) {
    DORVANE_TRY(detail::RequireObject(v, "Scenario"));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(base::json::ReadString(v, "kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "displayName", Keys::IgnoreCase, out.DisplayName));
    DORVANE_TRY(base::json::ReadString(v, "description", Keys::IgnoreCase, out.Description));
    DORVANE_TRY(base::json::ReadString(v, "version", Keys::IgnoreCase, out.Version));
    DORVANE_TRY(detail::ReadRecords(v, "plugins", out.Plugins));
    return {};
}

base::Status ReadJSON(const base::Value& v, ExecutionPlugin& out) {
    DORVANE_TRY(detail::RequireObject(v, "ExecutionPlugin"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "plugin_version", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadString(v, "executor_type", Keys::IgnoreCase, out.ExecutorType));
    DORVANE_TRY(base::json::ReadObject(v, "config", Keys::IgnoreCase, out.Config));
    DORVANE_TRY(base::json::ReadInt(v, "plugin_index", Keys::IgnoreCase, out.PluginIndex));
    return {};
}

base::Status ReadJSON(const base::Value& v, ExecutionPlan& out) {
    DORVANE_TRY(detail::RequireObject(v, "ExecutionPlan"));
    DORVANE_TRY(base::json::ReadString(v, "scenario_id", Keys::IgnoreCase, out.ScenarioID));
    DORVANE_TRY(base::json::ReadString(v, "scenario_name", Keys::IgnoreCase, out.ScenarioName));
    DORVANE_TRY(detail::ReadRecords(v, "plugins", out.Plugins));
    DORVANE_TRY(base::json::ReadInt(v, "total_plugins", Keys::IgnoreCase, out.TotalPlugins));
    DORVANE_TRY(base::json::ReadString(v, "estimated_time", Keys::IgnoreCase, out.EstimatedTime));
    return {};
}

// Mirrors the JSON writer for Scenario, but writes the steps inline instead of calling a helper
// per step. The calls themselves are not checked one by one; success or failure is what Finish
// returns.
base::Result<std::string> ScenarioToYAML(const Scenario& s) {
    base::yaml::Emitter e;
    e.BeginMap();
    e.Key("id");
    e.String(s.ID);
    e.Key("kind");
    e.String(s.Kind);
    e.Key("name");
    e.String(s.Name);
    if (!s.DisplayName.empty()) {
        e.Key("displayName");
        e.String(s.DisplayName);
    }
    e.Key("description");
    e.String(s.Description);
    e.Key("version");
    e.String(s.Version);
    e.Key("plugins");
    // A YAML block sequence with no entries has no text of its own, and a key with nothing after
    // it reads as null. An explicit empty array keeps "no steps" a real sequence, which ReadYAML
    // accepts.
    if (s.Plugins.empty()) {
        e.Value(base::Value::array());
    } else {
        e.BeginSeq();
        for (const auto& p : s.Plugins) {
            e.BeginMap();
            e.Key("name");
            e.String(p.Name);
            e.Key("action");
            e.String(p.Action);
            if (!detail::IsEmptyMap(p.Config)) {
                e.Key("config");
                e.Value(p.Config);
            }
            e.EndMap();
        }
        e.EndSeq();
    }
    e.EndMap();
    return e.Finish();
}

// A null node counts as success and leaves `out` as it was. Any other node that is not a map is an
// error.
base::Status ReadYAML(const base::yaml::Node& n, Scenario& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "Scenario");
    }
    DORVANE_TRY(detail::YamlString(n, "id", out.ID));
    DORVANE_TRY(detail::YamlString(n, "kind", out.Kind));
    DORVANE_TRY(detail::YamlString(n, "name", out.Name));
    DORVANE_TRY(detail::YamlString(n, "displayName", out.DisplayName));
    DORVANE_TRY(detail::YamlString(n, "description", out.Description));
    DORVANE_TRY(detail::YamlString(n, "version", out.Version));
    // A missing or null plugins key keeps the steps already in `out`, whereas an empty sequence
    // replaces them with none.
    if (auto plugins = n.Get("plugins"); plugins && !plugins->IsNull()) {
        if (!plugins->IsSequence()) {
            return detail::YamlKindError(*plugins, "[]ScenarioPlugin");
        }
        // Steps are gathered in a local list, so an error in the third step leaves out.Plugins
        // unchanged, although the string fields above may already have been overwritten.
        std::vector<ScenarioPlugin> steps;
        for (const auto& item : plugins->Items()) {
            ScenarioPlugin step;
            // A null entry becomes a step with empty fields instead of being skipped. Three
            // entries with a null in the middle still give three steps, so later steps keep their
            // positions.
            if (!item.IsNull()) {
                if (!item.IsMap()) {
                    return detail::YamlKindError(item, "ScenarioPlugin");
                }
                DORVANE_TRY(detail::YamlString(item, "name", step.Name));
                DORVANE_TRY(detail::YamlString(item, "action", step.Action));
                DORVANE_TRY(detail::YamlObject(item, "config", step.Config));
            }
            steps.push_back(std::move(step));
        }
        // Replaces the old list rather than appending, so reading twice into one Scenario doesn't
        // double its steps.
        out.Plugins = std::move(steps);
    }
    return {};
}

// Decoding goes into a fresh Scenario, so a caller gets either the finished value or an error,
// never a half-filled one. Text that loads as a null node yields a Scenario with empty fields, not
// an error.
base::Result<Scenario> ScenarioFromYAML(std::string_view text) {
    auto node = base::yaml::Load(text);
    if (!node) {
        return node.error();
    }
    Scenario s;
    DORVANE_TRY(ReadYAML(*node, s));
    return s;
}

} // namespace dorvane::models
