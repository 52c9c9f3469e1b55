/*
 * Converts tasks, their plugin executions, per-host counts, task filters and display records to
 * and from JSON, and decides which task states are final. A task's writer calls the plugin
 * execution writer for each entry, which in turn writes a counts object per host; the readers
 * follow the same nesting. Optional times, errors and queue numbers are tested for presence rather
 * than for zero or empty, so that an unset value and a set but empty one stay distinct in the
 * output. Readers stop at the first error and may leave the target partly filled.
 */
#include "models/task.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

using base::json::Keys;
using base::json::Writer;

// The comparison is exact and case-sensitive. Any other text, including an empty or unknown
// status, counts as not finished.
bool IsTerminalStatus(std::string_view status) {
    return status == kTaskCompleted || status == kTaskFailed || status == kTaskCancelled;
}

namespace {

// Writes the pair unconditionally, so callers with an optional time must test it before
// dereferencing.
void writeTime(Writer& w, std::string_view key, const base::Time& t) {
    w.Key(key);
    w.String(base::FormatRFC3339Nano(t));
}

// An optional integer; absent or null leaves `out` untouched.
base::Status
readOptInt(const base::Value& obj, std::string_view key, std::optional<std::int64_t>& out) {
    // The lookup runs first because a plain integer can't show whether the key was there. With it,
    // a missing key leaves the optional unset, while an explicit 0 makes it hold 0.
    const auto* v = base::json::FindFold(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    // Reading into a local first means a failed conversion leaves `out` as it was, rather than set
    // to a meaningless number.
    std::int64_t n = 0;
    DORVANE_TRY(base::json::ReadInt(obj, key, Keys::IgnoreCase, n));
    out = n;
    return {};
}

} // namespace

// All seven counters are written even when zero, so a host with one ok result still shows
// "failed":0.
void WriteJSON(Writer& w, const HostCounts& c) {
    w.BeginObject();
    // The list order is the key order in the output. The pairs must all have the same type for the
    // braced list to compile, so a counter of a different integer type would need a conversion
    // here.
    for (const auto& [key, value] : {std::pair{"ok", c.Ok},
                                     std::pair{"changed", c.Changed},
                                     std::pair{"failed", c.Failed},
                                     std::pair{"skipped", c.Skipped},
                                     std::pair{"unreachable", c.Unreachable},
                                     std::pair{"rescued", c.Rescued},
                                     std::pair{"ignored", c.Ignored}}) {
        w.Key(key);
        w.Int(value);
    }
    w.EndObject();
}

void WriteJSON(Writer& w, const PluginExecution& e) {
    w.BeginObject();
    w.Key("name");
    w.String(e.Name);
    w.Key("plugin_version");
    w.String(e.PluginVersion);
    w.Key("action");
    w.String(e.Action);
    if (!e.ExecutorType.empty()) {
        w.Key("executor_type");
        w.String(e.ExecutorType);
    }
    w.Key("status");
    w.String(e.Status);
    writeTime(w, "start_time", e.StartTime);
    // An execution without an end time gets no end_time key at all, whereas start_time above is
    // written in every case.
    if (e.EndTime) {
        writeTime(w, "end_time", *e.EndTime);
    }
    // Tests presence, not content: an error that is set to an empty string is written as
    // "error":"". An empty executor type, by contrast, is dropped.
    if (e.Error) {
        w.Key("error");
        w.String(*e.Error);
    }
    if (!detail::IsEmptyMap(e.Config)) {
        w.Key("config");
        w.Value(e.Config);
    }
    // Hosts become an object keyed by host name, not an array, and the key is left out when there
    // are none.
    if (!e.Hosts.empty()) {
        w.Key("hosts");
        w.BeginObject();
        for (const auto& [host, counts] : e.Hosts) {
            w.Key(host);
            WriteJSON(w, counts);
        }
        w.EndObject();
    }
    w.EndObject();
}

void WriteJSON(Writer& w, const Task& t) {
    w.BeginObject();
    w.Key("id");
    w.String(t.ID);
    w.Key("status");
    w.String(t.Status);
    writeTime(w, "created_at", t.CreatedAt);
    w.Key("scenario_id");
    w.String(t.ScenarioID);
    w.Key("parameters");
    // Empty parameters are written as null with the key kept, unlike the config of a plugin
    // execution, which disappears when empty.
    if (detail::IsEmptyMap(t.Parameters)) {
        w.Null();
    } else {
        w.Value(t.Parameters);
    }
    // A task with no executions omits the key instead of writing [], so consumers must treat a
    // missing list as empty.
    if (!t.PluginExecutions.empty()) {
        w.Key("plugin_executions");
        w.BeginArray();
        for (const auto& e : t.PluginExecutions) {
            WriteJSON(w, e);
        }
        w.EndArray();
    }
    // The test is on the optional itself, so position 0 is still written. Testing the number would
    // make it look like a task without a position.
    if (t.QueuePosition) {
        w.Key("queue_position");
        w.Int(*t.QueuePosition);
    }
    if (t.QueueSeq) {
        w.Key("queue_seq");
        w.Int(*t.QueueSeq);
    }
    w.EndObject();
}

// Criteria that are not set leave no key. Both time bounds are independent, so a filter can carry
// just a start or just an end.
void WriteJSON(Writer& w, const TaskFilter& f) {
    w.BeginObject();
    if (!f.Statuses.empty()) {
        w.Key("statuses");
        w.BeginArray();
        for (const auto& s : f.Statuses) {
            w.String(s);
        }
        w.EndArray();
    }
    if (!f.ScenarioID.empty()) {
        w.Key("scenario_id");
        w.String(f.ScenarioID);
    }
    if (!f.TaskID.empty()) {
        w.Key("task_id");
        w.String(f.TaskID);
    }
    if (f.StartTime) {
        writeTime(w, "start_time", *f.StartTime);
    }
    if (f.EndTime) {
        writeTime(w, "end_time", *f.EndTime);
    }
    // The paging fields are added to the object that is still open, so this must come before
    // EndObject. They appear beside the other criteria, not nested under a key of their own, which
    // is where the reader looks for them.
    detail::WritePaging(w, f.Limit, f.Offset, f.OrderBy, f.OrderDesc);
    w.EndObject();
}

// The key styles are mixed, displayName next to plugin_version, and the reader must use the same
// spelling: ignoring letter case does not make up for an underscore.
void WriteJSON(Writer& w, const DisplayInfo& d) {
    w.BeginObject();
    w.Key("name");
    w.String(d.Name);
    if (!d.DisplayName.empty()) {
        w.Key("displayName");
        w.String(d.DisplayName);
    }
    if (!d.PluginVersion.empty()) {
        w.Key("plugin_version");
        w.String(d.PluginVersion);
    }
    w.Key("kind");
    w.String(d.Kind);
    if (!d.Description.empty()) {
        w.Key("description");
        w.String(d.Description);
    }
    w.EndObject();
}

base::Status ReadJSON(const base::Value& v, HostCounts& out) {
    DORVANE_TRY(detail::RequireObject(v, "HostCounts"));
    DORVANE_TRY(base::json::ReadInt(v, "ok", Keys::IgnoreCase, out.Ok));
    DORVANE_TRY(base::json::ReadInt(v, "changed", Keys::IgnoreCase, out.Changed));
    DORVANE_TRY(base::json::ReadInt(v, "failed", Keys::IgnoreCase, out.Failed));
    DORVANE_TRY(base::json::ReadInt(v, "skipped", Keys::IgnoreCase, out.Skipped));
    DORVANE_TRY(base::json::ReadInt(v, "unreachable", Keys::IgnoreCase, out.Unreachable));
    DORVANE_TRY(base::json::ReadInt(v, "rescued", Keys::IgnoreCase, out.Rescued));
    DORVANE_TRY(base::json::ReadInt(v, "ignored", Keys::IgnoreCase, out.Ignored));
    return {};
}

base::Status ReadJSON(const base::Value& v, PluginExecution& out) {
    DORVANE_TRY(detail::RequireObject(v, "PluginExecution"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "plugin_version", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadString(v, "executor_type", Keys::IgnoreCase, out.ExecutorType));
    DORVANE_TRY(base::json::ReadString(v, "status", Keys::IgnoreCase, out.Status));
    DORVANE_TRY(detail::ReadTime(v, "start_time", out.StartTime));
    DORVANE_TRY(detail::ReadOptTime(v, "end_time", out.EndTime));
    // The error goes into an optional, matching the writer's distinction between no error and an
    // empty one.
    DORVANE_TRY(detail::ReadOptString(v, "error", out.Error));
    DORVANE_TRY(base::json::ReadObject(v, "config", Keys::IgnoreCase, out.Config));
    // A missing or null hosts key keeps whatever map `out` already holds; any other value that is
    // not an object is rejected before the map is touched.
    if (const auto* hosts = base::json::FindFold(v, "hosts");
        hosts != nullptr && !hosts->is_null()) {
        if (!hosts->is_object()) {
            return base::Errorf(
                "cannot unmarshal %s into field %q of type map", base::TypeName(*hosts), "hosts");
        }
        // Clearing first stops hosts from an earlier read surviving next to the new ones. It
        // happens only after the type check.
        out.Hosts.clear();
        for (const auto& [host, counts] : hosts->items()) {
            // Indexing creates the host's entry before its counts are read, so after an error the
            // map holds the hosts read so far plus the one that failed.
            DORVANE_TRY(ReadJSON(counts, out.Hosts[host]));
        }
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, Task& out) {
    DORVANE_TRY(detail::RequireObject(v, "Task"));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(base::json::ReadString(v, "status", Keys::IgnoreCase, out.Status));
    DORVANE_TRY(detail::ReadTime(v, "created_at", out.CreatedAt));
    DORVANE_TRY(base::json::ReadString(v, "scenario_id", Keys::IgnoreCase, out.ScenarioID));
    DORVANE_TRY(base::json::ReadObject(v, "parameters", Keys::IgnoreCase, out.Parameters));
    DORVANE_TRY(detail::ReadRecords(v, "plugin_executions", out.PluginExecutions));
    // The queue numbers need readOptInt, since a plain ReadInt into an integer would turn a task
    // without a queue place into one at 0.
    DORVANE_TRY(readOptInt(v, "queue_position", out.QueuePosition));
    DORVANE_TRY(readOptInt(v, "queue_seq", out.QueueSeq));
    return {};
}

// Values are taken as they come: status names are not checked against the known ones, and
// start_time is not compared with end_time.
base::Status ReadJSON(const base::Value& v, TaskFilter& out) {
    DORVANE_TRY(detail::RequireObject(v, "TaskFilter"));
    DORVANE_TRY(base::json::ReadStrings(v, "statuses", Keys::IgnoreCase, out.Statuses));
    DORVANE_TRY(base::json::ReadString(v, "scenario_id", Keys::IgnoreCase, out.ScenarioID));
    DORVANE_TRY(base::json::ReadString(v, "task_id", Keys::IgnoreCase, out.TaskID));
    DORVANE_TRY(detail::ReadOptTime(v, "start_time", out.StartTime));
    DORVANE_TRY(detail::ReadOptTime(v, "end_time", out.EndTime));
    DORVANE_TRY(base::json::ReadInt(v, "limit", Keys::IgnoreCase, out.Limit));
    DORVANE_TRY(base::json::ReadInt(v, "offset", Keys::IgnoreCase, out.Offset));
    DORVANE_TRY(base::json::ReadString(v, "order_by", Keys::IgnoreCase, out.OrderBy));
    DORVANE_TRY(base::json::ReadBool(v, "order_desc", Keys::IgnoreCase, out.OrderDesc));
    return {};
}

base::Status ReadJSON(const base::Value& v, DisplayInfo& out) {
    DORVANE_TRY(detail::RequireObject(v, "DisplayInfo"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "displayName", Keys::IgnoreCase, out.DisplayName));
    DORVANE_TRY(base::json::ReadString(v, "plugin_version", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(base::json::ReadString(v, "description", Keys::IgnoreCase, out.Description));
    return {};
}

} // namespace dorvane::models
