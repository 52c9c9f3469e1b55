/*
 * Writes and reads the API envelope. Both writing paths go through WriteEnvelope, so the keys keep
 * the order code, message, data.
 */
#include "models/api_response.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

void WriteEnvelope(base::json::Writer& w,
                   std::int64_t code,
                   std::string_view message,
                   const std::function<void(base::json::Writer&)>& writeData) {
    w.BeginObject();
    w.Key("code");
    w.Int(code);
    w.Key("message");
    w.String(message);
    w.Key("data");
    // The callback must write exactly one value, since the key is already out. It runs before this
    // function returns, so it may capture locals by reference.
    if (writeData) {
        writeData(w);
    } else {
        w.Null();
    }
    w.EndObject();
}

void WriteJSON(base::json::Writer& w, const APIResponse& r) {
    WriteEnvelope(w, r.Code, r.Message, [&](base::json::Writer& inner) { inner.Value(r.Data); });
}

base::Status ReadJSON(const base::Value& v, APIResponse& out) {
    DORVANE_TRY(detail::RequireObject(v, "APIResponse"));
    DORVANE_TRY(base::json::ReadInt(v, "code", base::json::Keys::IgnoreCase, out.Code));
    DORVANE_TRY(base::json::ReadString(v, "message", base::json::Keys::IgnoreCase, out.Message));
    // An explicit null overwrites out.Data, while an absent key leaves it as it was.
    if (const auto* d = base::json::FindFold(v, "data")) {
        out.Data = *d;
    }
    return {};
}

} // namespace dorvane::models
