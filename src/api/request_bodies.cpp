/*
 * Fills the request structs from parsed JSON bodies and puts into an error what is wrong with
 * them. Each reader refuses anything but an object, then applies the rules of its own body. A
 * failed read returns at once, so `out` may be partly filled and must not be used after an error.
 */
#include "api/request_bodies.hpp"

#include "base/format.hpp"
#include "base/json.hpp"

namespace dorvane::api {

using base::json::Keys;

namespace {

base::Status notAnObject(const base::Value& v, std::string_view type) {
    return base::Errorf("cannot unmarshal %s into %s", base::TypeName(v), type);
}

// The validator's text for a required field left empty.
base::Status required(std::string_view type, std::string_view field) {
    return base::Errorf("Key: '%s.%s' Error:Field validation for '%s' failed on the 'required' tag",
                        type,
                        field,
                        field);
}

} // namespace

// A missing scenario_id and an empty one are treated alike, since ScenarioID starts empty and is
// tested after the reads. A wrongly typed parameters value is therefore reported before a missing
// ID.
base::Status ReadJSON(const base::Value& v, CreateTaskRequest& out) {
    if (!v.is_object()) {
        return notAnObject(v, "CreateTaskRequest");
    }
    DORVANE_TRY(base::json::ReadString(v, "scenario_id", Keys::IgnoreCase, out.ScenarioID));
    DORVANE_TRY(base::json::ReadObject(v, "parameters", Keys::IgnoreCase, out.Parameters));
    DORVANE_TRY(base::json::ReadBool(v, "force_update", Keys::IgnoreCase, out.ForceUpdate));
    if (out.ScenarioID.empty()) {
        return required("CreateTaskRequest", "ScenarioID");
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, ExecutePluginRequest& out) {
    if (!v.is_object()) {
        return notAnObject(v, "ExecutePluginRequest");
    }
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadObject(v, "config", Keys::IgnoreCase, out.Config));
    DORVANE_TRY(base::json::ReadBool(v, "force_update", Keys::IgnoreCase, out.ForceUpdate));
    if (out.Action.empty()) {
        return required("ExecutePluginRequest", "Action");
    }
    return {};
}

// An absent or empty timeout is accepted and leaves Limit as it was. Otherwise "90s" gives 90000
// ms, and "0s" is refused as not positive.
base::Status ReadJSON(const base::Value& v, ExecuteTaskRequest& out) {
    if (!v.is_object()) {
        return notAnObject(v, "ExecuteTaskRequest");
    }
    DORVANE_TRY(base::json::ReadString(v, "timeout", Keys::IgnoreCase, out.Timeout));
    if (out.Timeout.empty()) {
        return {};
    }
    auto limit = base::ParseDuration(out.Timeout);
    if (!limit) {
        return base::Errorf("invalid timeout %q: %w", out.Timeout, limit.error());
    }
    if (limit->count() <= 0) {
        return base::Errorf("invalid timeout %q: must be a positive duration", out.Timeout);
    }
    // Rounding up keeps a tiny limit positive: 0.2 ms becomes 1 ms, where truncation would give 0.
    out.Limit = std::chrono::ceil<std::chrono::milliseconds>(*limit);
    return {};
}

base::Status ReadJSON(const base::Value& v, CancelTaskRequest& /*out*/) {
    if (!v.is_object()) {
        return notAnObject(v, "CancelTaskRequest");
    }
    // An empty object passes; otherwise the error names the first key the iterator gives.
    if (!v.empty()) {
        return base::Errorf("unknown field %q", v.begin().key());
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, PullRequest& out) {
    if (!v.is_object()) {
        // Clients see the name TemplatePullRequest in errors, not the name of the struct.
        return notAnObject(v, "TemplatePullRequest");
    }
    DORVANE_TRY(base::json::ReadString(v, "identifier", Keys::IgnoreCase, out.Identifier));
    DORVANE_TRY(base::json::ReadBool(v, "force", Keys::IgnoreCase, out.Force));
    if (out.Identifier.empty()) {
        return required("TemplatePullRequest", "Identifier");
    }
    return {};
}

} // namespace dorvane::api
