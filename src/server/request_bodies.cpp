/*
 * Decodes three request bodies from parsed JSON, all along the same path: the value must be an
 * object, its fields are read with the case of keys ignored, and one field must then be non-empty.
 * The first failure ends the decoding. `out` may already hold the fields read before it, so it
 * must not be used after an error.
 */
#include "server/request_bodies.hpp"

#include "base/format.hpp"
#include "base/json.hpp"

namespace dorvane::server {

using base::json::Keys;

base::Status ReadJSON(const base::Value& v, CreateTaskRequest& out) {
    if (!v.is_object()) {
        return base::Errorf("cannot unmarshal %s into CreateTaskRequest", base::TypeName(v));
    }
    DORVANE_TRY(base::json::ReadString(v, "scenario_id", Keys::IgnoreCase, out.ScenarioID));
    DORVANE_TRY(base::json::ReadObject(v, "parameters", Keys::IgnoreCase, out.Parameters));
    DORVANE_TRY(base::json::ReadBool(v, "force_update", Keys::IgnoreCase, out.ForceUpdate));
    // The check looks at the decoded text, so an explicit "" fails it too. It comes last, so an
    // error in reading another field is reported first.
    if (out.ScenarioID.empty()) {
        return base::Error("Key: 'CreateTaskRequest.ScenarioID' Error:Field validation for "
                           "'ScenarioID' failed on the 'required' tag");
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, ExecutePluginRequest& out) {
    if (!v.is_object()) {
        return base::Errorf("cannot unmarshal %s into ExecutePluginRequest", base::TypeName(v));
    }
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadObject(v, "config", Keys::IgnoreCase, out.Config));
    DORVANE_TRY(base::json::ReadBool(v, "force_update", Keys::IgnoreCase, out.ForceUpdate));
    if (out.Action.empty()) {
        return base::Error("Key: 'ExecutePluginRequest.Action' Error:Field validation for 'Action' "
                           "failed on the 'required' tag");
    }
    return {};
}

base::Status ReadJSON(const base::Value& v, PullRequest& out) {
    if (!v.is_object()) {
        // The text says TemplatePullRequest although the C++ type is PullRequest;
        // handleTemplatePull passes it on to the client.
        return base::Errorf("cannot unmarshal %s into TemplatePullRequest", base::TypeName(v));
    }
    DORVANE_TRY(base::json::ReadString(v, "identifier", Keys::IgnoreCase, out.Identifier));
    DORVANE_TRY(base::json::ReadBool(v, "force", Keys::IgnoreCase, out.Force));
    if (out.Identifier.empty()) {
        return base::Error("Key: 'TemplatePullRequest.Identifier' Error:Field validation for "
                           "'Identifier' failed on the 'required' tag");
    }
    return {};
}

} // namespace dorvane::server
