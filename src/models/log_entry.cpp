/*
 * Converts task log entries and log filters to and from JSON. An entry writes its timestamp, level
 * and message even when they are empty, while a filter writes only the conditions that are set, so
 * a default filter becomes {}. Both readers insist on an object, then fill the record field by
 * field and stop at the first error, leaving the fields read so far in `out`.
 */
#include "models/log_entry.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

using base::json::Keys;
using base::json::Writer;

void WriteJSON(Writer& w, const LogEntry& e) {
    w.BeginObject();
    w.Key("timestamp");
    w.String(base::FormatRFC3339Nano(e.Timestamp));
    w.Key("level");
    w.String(e.Level);
    w.Key("message");
    w.String(e.Message);
    // Null and {} are both dropped, so a reader cannot tell them apart afterwards.
    if (!detail::IsEmptyMap(e.Fields)) {
        w.Key("fields");
        w.Value(e.Fields);
    }
    w.EndObject();
}

void WriteJSON(Writer& w, const LogFilter& f) {
    w.BeginObject();
    if (!f.Levels.empty()) {
        w.Key("levels");
        w.BeginArray();
        for (const auto& l : f.Levels) {
            w.String(l);
        }
        w.EndArray();
    }
    // Tests whether a time is present, not its value, so any time that was set is written.
    if (f.StartTime) {
        w.Key("start_time");
        w.String(base::FormatRFC3339Nano(*f.StartTime));
    }
    if (f.EndTime) {
        w.Key("end_time");
        w.String(base::FormatRFC3339Nano(*f.EndTime));
    }
    detail::WritePaging(w, f.Limit, f.Offset, f.OrderBy, f.OrderDesc);
    w.EndObject();
}

base::Status ReadJSON(const base::Value& v, LogEntry& out) {
    DORVANE_TRY(detail::RequireObject(v, "LogEntry"));
    DORVANE_TRY(detail::ReadTime(v, "timestamp", out.Timestamp));
    DORVANE_TRY(base::json::ReadString(v, "level", Keys::IgnoreCase, out.Level));
    DORVANE_TRY(base::json::ReadString(v, "message", Keys::IgnoreCase, out.Message));
    DORVANE_TRY(base::json::ReadObject(v, "fields", Keys::IgnoreCase, out.Fields));
    return {};
}

base::Status ReadJSON(const base::Value& v, LogFilter& out) {
    DORVANE_TRY(detail::RequireObject(v, "LogFilter"));
    DORVANE_TRY(base::json::ReadStrings(v, "levels", Keys::IgnoreCase, out.Levels));
    // The optional readers keep an absent bound unset instead of turning it into a default time,
    // which would be written out again as a real condition.
    DORVANE_TRY(detail::ReadOptTime(v, "start_time", out.StartTime));
    DORVANE_TRY(detail::ReadOptTime(v, "end_time", out.EndTime));
    DORVANE_TRY(base::json::ReadInt(v, "limit", Keys::IgnoreCase, out.Limit));
    DORVANE_TRY(base::json::ReadInt(v, "offset", Keys::IgnoreCase, out.Offset));
    DORVANE_TRY(base::json::ReadString(v, "order_by", Keys::IgnoreCase, out.OrderBy));
    DORVANE_TRY(base::json::ReadBool(v, "order_desc", Keys::IgnoreCase, out.OrderDesc));
    return {};
}

} // namespace dorvane::models
