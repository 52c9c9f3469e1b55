/*
 * Converts plugin definitions between records, JSON and YAML. Each record has its own writer and
 * reader, and the outer ones call the inner ones: a definition covers its base info, settings and
 * run, and a run covers its actions. YAML text enters through PluginDefinitionFromYAML, which
 * loads a node tree and walks it with the ReadYAML functions and their local helpers. Readers stop
 * at the first error, possibly with earlier fields already stored, so a record should be used only
 * after success. JSON and YAML readers differ in how they treat null records.
 */
#include "models/plugin.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

using base::json::Keys;
using base::json::Writer;

namespace {

// Writes {} for an empty map; callers that want the key left out test for that first. std::map
// iterates in key order, so equal maps give equal output.
void writeStringMap(Writer& w, const std::map<std::string, std::string>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
        w.Key(k);
        w.String(v);
    }
    w.EndObject();
}

// Leaves out key and value together, so an empty text and one that was not given look the same in
// the output.
void writeOptional(Writer& w, std::string_view key, const std::string& value) {
    if (!value.empty()) {
        w.Key(key);
        w.String(value);
    }
}

} // namespace

// Name and version are written even when empty; only the two descriptive texts may be left out.
void WriteJSON(Writer& w, const BaseInfo& b) {
    w.BeginObject();
    w.Key("name");
    w.String(b.Name);
    w.Key("pluginVersion");
    w.String(b.PluginVersion);
    writeOptional(w, "displayName", b.DisplayName);
    writeOptional(w, "description", b.Description);
    w.EndObject();
}

void WriteJSON(Writer& w, const SettingField& f) {
    w.BeginObject();
    w.Key("key");
    w.String(f.Key);
    w.Key("type");
    w.String(f.Type);
    // Written even when the value is null, so the key is present in each setting.
    w.Key("default");
    w.Value(f.Default);
    w.EndObject();
}

// Each section appears only when it has content, so settings with nothing in them become {}.
void WriteJSON(Writer& w, const Settings& s) {
    w.BeginObject();
    if (!s.Must.empty()) {
        w.Key("must");
        w.BeginArray();
        for (const auto& m : s.Must) {
            w.String(m);
        }
        w.EndArray();
    }
    if (!s.Could.empty()) {
        w.Key("could");
        w.BeginArray();
        for (const auto& f : s.Could) {
            WriteJSON(w, f);
        }
        w.EndArray();
    }
    if (!s.Map.empty()) {
        w.Key("map");
        writeStringMap(w, s.Map);
    }
    w.EndObject();
}

void WriteJSON(Writer& w, const Action& a) {
    w.BeginObject();
    w.Key("name");
    w.String(a.Name);
    writeOptional(w, "description", a.Description);
    writeOptional(w, "workingDir", a.WorkingDir);
    w.Key("playbook");
    w.String(a.Playbook);
    writeOptional(w, "inventory", a.Inventory);
    writeOptional(w, "timeout", a.Timeout);
    w.EndObject();
}

void WriteJSON(Writer& w, const Run& r) {
    w.BeginObject();
    w.Key("executorType");
    w.String(r.ExecutorType);
    w.Key("actions");
    // The object is written even without actions. Its keys are the map's names, which are
    // independent of the "name" member inside each action.
    w.BeginObject();
    for (const auto& [name, action] : r.Actions) {
        w.Key(name);
        WriteJSON(w, action);
    }
    w.EndObject();
    w.EndObject();
}

void WriteJSON(Writer& w, const PluginDefinition& d) {
    w.BeginObject();
    w.Key("schemaVersion");
    w.String(d.SchemaVersion);
    w.Key("kind");
    w.String(d.Kind);
    w.Key("baseinfo");
    WriteJSON(w, d.BaseInfo);
    if (!d.Precondition.empty()) {
        w.Key("precondition");
        writeStringMap(w, d.Precondition);
    }
    // Tests presence, not content: settings that were given but are empty are written as {}, and
    // only unset ones are left out. Reading the result back keeps that difference.
    if (d.Settings) {
        w.Key("settings");
        WriteJSON(w, *d.Settings);
    }
    w.Key("run");
    WriteJSON(w, d.Run);
    w.Key("id");
    w.String(d.ID);
    w.EndObject();
}

void WriteJSON(Writer& w, const PluginInfo& p) {
    w.BeginObject();
    w.Key("id");
    w.String(p.ID);
    w.Key("baseinfo");
    WriteJSON(w, p.BaseInfo);
    w.EndObject();
}

base::Status ReadJSON(const base::Value& v, BaseInfo& out) {
    DORVANE_TRY(detail::RequireObject(v, "BaseInfo"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "pluginVersion", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "displayName", Keys::IgnoreCase, out.DisplayName));
    DORVANE_TRY(base::json::ReadString(v, "description", Keys::IgnoreCase, out.Description));
    return {};
}

base::Status ReadJSON(const base::Value& v, SettingField& out) {
    DORVANE_TRY(detail::RequireObject(v, "SettingField"));
    DORVANE_TRY(base::json::ReadString(v, "key", Keys::IgnoreCase, out.Key));
    DORVANE_TRY(base::json::ReadString(v, "type", Keys::IgnoreCase, out.Type));
    // Any kind of value is accepted and copied unchanged, an explicit null included.
    if (const auto* d = base::json::FindFold(v, "default")) {
        out.Default = *d;
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, Settings& out) {
    DORVANE_TRY(detail::RequireObject(v, "Settings"));
    DORVANE_TRY(base::json::ReadStrings(v, "must", Keys::IgnoreCase, out.Must));
    // Calls the SettingField reader above for each item, and replaces the list only if all of them
    // succeed.
    DORVANE_TRY(detail::ReadRecords(v, "could", out.Could));
    DORVANE_TRY(base::json::ReadStringMap(v, "map", Keys::IgnoreCase, out.Map));
    return {};
}

base::Status ReadJSON(const base::Value& v, Action& out) {
    DORVANE_TRY(detail::RequireObject(v, "Action"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "description", Keys::IgnoreCase, out.Description));
    DORVANE_TRY(base::json::ReadString(v, "workingDir", Keys::IgnoreCase, out.WorkingDir));
    DORVANE_TRY(base::json::ReadString(v, "playbook", Keys::IgnoreCase, out.Playbook));
    DORVANE_TRY(base::json::ReadString(v, "inventory", Keys::IgnoreCase, out.Inventory));
    DORVANE_TRY(base::json::ReadString(v, "timeout", Keys::IgnoreCase, out.Timeout));
    return {};
}

base::Status ReadJSON(const base::Value& v, Run& out) {
    DORVANE_TRY(detail::RequireObject(v, "Run"));
    DORVANE_TRY(base::json::ReadString(v, "executorType", Keys::IgnoreCase, out.ExecutorType));
    // Absent or null actions leave out.Actions as it was.
    if (const auto* actions = base::json::FindFold(v, "actions"); actions && !actions->is_null()) {
        if (!actions->is_object()) {
            return base::Errorf("cannot unmarshal %s into field \"actions\"",
                                base::TypeName(*actions));
        }
        // Filled aside and moved in at the end, so one bad action does not disturb the actions
        // already in `out`.
        std::map<std::string, Action> parsed;
        for (const auto& [name, item] : actions->items()) {
            Action a;
            // An action given as null fails here, because the Action reader requires an object.
            // The YAML reader accepts it as an empty action.
            DORVANE_TRY(ReadJSON(item, a));
            parsed.emplace(name, std::move(a));
        }
        out.Actions = std::move(parsed);
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, PluginDefinition& out) {
    DORVANE_TRY(detail::RequireObject(v, "PluginDefinition"));
    DORVANE_TRY(base::json::ReadString(v, "schemaVersion", Keys::IgnoreCase, out.SchemaVersion));
    DORVANE_TRY(base::json::ReadString(v, "kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(detail::ReadRecord(v, "baseinfo", out.BaseInfo));
    DORVANE_TRY(base::json::ReadStringMap(v, "precondition", Keys::IgnoreCase, out.Precondition));
    // Handled here rather than through ReadRecord, which needs an existing record to fill. The
    // optional is set only once the settings have parsed, so null and absent both leave it unset.
    if (const auto* s = base::json::FindFold(v, "settings"); s && !s->is_null()) {
        Settings settings;
        DORVANE_TRY(ReadJSON(*s, settings));
        out.Settings = std::move(settings);
    }
    DORVANE_TRY(detail::ReadRecord(v, "run", out.Run));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    return {};
}

base::Status ReadJSON(const base::Value& v, PluginInfo& out) {
    DORVANE_TRY(detail::RequireObject(v, "PluginInfo"));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(detail::ReadRecord(v, "baseinfo", out.BaseInfo));
    return {};
}

namespace {

// A null node, as in "baseinfo:" with nothing after it, counts as not given and leaves `out`
// unchanged.
base::Status readYAMLBaseInfo(const base::yaml::Node& n, BaseInfo& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "BaseInfo");
    }
    DORVANE_TRY(detail::YamlString(n, "name", out.Name));
    // The scalar's text is taken as written, so an unquoted 1.10 stays "1.10" and does not turn
    // into the number 1.1.
    DORVANE_TRY(detail::YamlString(n, "pluginVersion", out.PluginVersion));
    DORVANE_TRY(detail::YamlString(n, "displayName", out.DisplayName));
    DORVANE_TRY(detail::YamlString(n, "description", out.Description));
    return {};
}

// Null succeeds without changes, so an action listed by name alone comes out with all its fields
// at their defaults.
base::Status readYAMLAction(const base::yaml::Node& n, Action& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "Action");
    }
    DORVANE_TRY(detail::YamlString(n, "name", out.Name));
    DORVANE_TRY(detail::YamlString(n, "description", out.Description));
    DORVANE_TRY(detail::YamlString(n, "workingDir", out.WorkingDir));
    DORVANE_TRY(detail::YamlString(n, "playbook", out.Playbook));
    DORVANE_TRY(detail::YamlString(n, "inventory", out.Inventory));
    DORVANE_TRY(detail::YamlString(n, "timeout", out.Timeout));
    return {};
}

base::Status readYAMLRun(const base::yaml::Node& n, Run& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "Run");
    }
    DORVANE_TRY(detail::YamlString(n, "executorType", out.ExecutorType));
    if (auto actions = n.Get("actions"); actions && !actions->IsNull()) {
        if (!actions->IsMap()) {
            return detail::YamlKindError(*actions, "map[string]Action");
        }
        // Actions go straight into out.Actions: names already there are overwritten, others are
        // kept, and those read before a failing one remain. The JSON reader replaces the whole map
        // instead. PluginDefinitionFromYAML starts from a new definition, where this makes no
        // difference.
        for (const auto& [name, item] : actions->Members()) {
            Action a;
            DORVANE_TRY(readYAMLAction(item, a));
            out.Actions[name] = std::move(a);
        }
    }
    return {};
}

} // namespace

// Reads "must" and "map" through the shared helpers. "could" is walked by hand because its items
// are records, and no YAML counterpart of ReadRecords is used here.
base::Status ReadYAML(const base::yaml::Node& n, Settings& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "Settings");
    }
    DORVANE_TRY(detail::YamlStrings(n, "must", out.Must));
    if (auto could = n.Get("could"); could && !could->IsNull()) {
        if (!could->IsSequence()) {
            return detail::YamlKindError(*could, "[]SettingField");
        }
        std::vector<SettingField> fields;
        for (const auto& item : could->Items()) {
            SettingField f;
            // A null item still adds a default SettingField, so the list keeps as many entries as
            // the document has.
            if (!item.IsNull()) {
                if (!item.IsMap()) {
                    return detail::YamlKindError(item, "SettingField");
                }
                DORVANE_TRY(detail::YamlString(item, "key", f.Key));
                DORVANE_TRY(detail::YamlString(item, "type", f.Type));
                // There is no null check, since a default may be of any kind. Without the key,
                // f.Default keeps its initial value.
                if (auto d = item.Get("default")) {
                    f.Default = d->ToValue();
                }
            }
            fields.push_back(std::move(f));
        }
        out.Could = std::move(fields);
    }
    DORVANE_TRY(detail::YamlStringMap(n, "map", out.Map));
    return {};
}

// Key lookup is exact here, so "schemaversion" would not fill SchemaVersion, while the JSON reader
// asks for case to be ignored.
base::Status ReadYAML(const base::yaml::Node& n, PluginDefinition& out) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsMap()) {
        return detail::YamlKindError(n, "PluginDefinition");
    }
    DORVANE_TRY(detail::YamlString(n, "schemaVersion", out.SchemaVersion));
    DORVANE_TRY(detail::YamlString(n, "kind", out.Kind));
    // A null "baseinfo" needs no test here because the helper accepts it; "run" below works the
    // same way.
    if (auto b = n.Get("baseinfo")) {
        DORVANE_TRY(readYAMLBaseInfo(*b, out.BaseInfo));
    }
    DORVANE_TRY(detail::YamlStringMap(n, "precondition", out.Precondition));
    // Null must be caught before the call: ReadYAML would accept it and the optional would then be
    // set to empty settings, which WriteJSON writes as {}.
    if (auto s = n.Get("settings"); s && !s->IsNull()) {
        Settings settings;
        DORVANE_TRY(ReadYAML(*s, settings));
        out.Settings = std::move(settings);
    }
    if (auto r = n.Get("run")) {
        DORVANE_TRY(readYAMLRun(*r, out.Run));
    }
    DORVANE_TRY(detail::YamlString(n, "id", out.ID));
    return {};
}

// Returns either a complete definition or the first error from loading or reading; a partly filled
// one is dropped with the local. A document whose root node is null gives a default definition,
// not an error, so required fields are not checked at this point.
base::Result<PluginDefinition> PluginDefinitionFromYAML(std::string_view text) {
    auto node = base::yaml::Load(text);
    if (!node) {
        return node.error();
    }
    PluginDefinition d;
    DORVANE_TRY(ReadYAML(*node, d));
    return d;
}

} // namespace dorvane::models
