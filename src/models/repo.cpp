/*
 * Converts repository sources, items, metadata and update results to JSON and back, with a
 * WriteJSON and a ReadJSON overload per record type. Writers emit into the caller's Writer in a
 * fixed key order, and records that hold lists call the element type's overload inside an open
 * array. Readers first check that the value is an object, then fill the fields one by one and
 * return at the first error. No state is kept between calls, but a writer and its reader must
 * agree on key names, so change them as a pair.
 */
#include "models/repo.hpp"

#include "models/detail/fields.hpp"

namespace dorvane::models {

using base::json::Keys;
using base::json::Writer;

namespace {

// Key and value are written together or not at all, so an empty string leaves no key without a
// value. The output therefore can't tell an empty field from an absent one. Call it only while an
// object is open.
void writeOptional(Writer& w, std::string_view key, const std::string& value) {
    if (!value.empty()) {
        w.Key(key);
        w.String(value);
    }
}

} // namespace

// The keys are capitalised here, unlike those of the other records in this file. Enabled is
// written even when false, so a disabled source says so outright.
void WriteJSON(Writer& w, const RepoSource& s) {
    w.BeginObject();
    w.Key("ID");
    w.String(s.ID);
    w.Key("Name");
    w.String(s.Name);
    w.Key("BaseURL");
    w.String(s.BaseURL);
    w.Key("Enabled");
    w.Bool(s.Enabled);
    // Only true is ever written, so a missing key stands for false. GPGKey is tested on its own
    // below: a source with GPGCheck false and a key set writes GPGKey without GPGCheck.
    if (s.GPGCheck) {
        w.Key("GPGCheck");
        w.Bool(true);
    }
    writeOptional(w, "GPGKey", s.GPGKey);
    w.EndObject();
}

// The id, name, kind and checksum keys appear even when their strings are empty. An item with only
// ID "a" set gives {"id":"a","name":"","kind":"","checksum":""}.
void WriteJSON(Writer& w, const RepoItem& i) {
    w.BeginObject();
    w.Key("id");
    w.String(i.ID);
    w.Key("name");
    w.String(i.Name);
    writeOptional(w, "displayName", i.DisplayName);
    w.Key("kind");
    w.String(i.Kind);
    writeOptional(w, "pluginversion", i.PluginVersion);
    w.Key("checksum");
    w.String(i.Checksum);
    writeOptional(w, "description", i.Description);
    writeOptional(w, "author", i.Author);
    writeOptional(w, "createdAt", i.CreatedAt);
    writeOptional(w, "updatedAt", i.UpdatedAt);
    writeOptional(w, "repo", i.Repo);
    w.EndObject();
}

void WriteJSON(Writer& w, const RepoMetadata& m) {
    w.BeginObject();
    w.Key("schemaVersion");
    w.String(m.SchemaVersion);
    w.Key("repoName");
    w.String(m.RepoName);
    w.Key("lastUpdated");
    w.String(m.LastUpdated);
    // The count is written as stored, not derived from Items: TotalCount 5 with two items still
    // writes 5. Whoever builds the record keeps the two in step.
    w.Key("totalCount");
    w.Int(m.TotalCount);
    w.Key("items");
    w.BeginArray();
    for (const auto& i : m.Items) {
        WriteJSON(w, i);
    }
    w.EndArray();
    w.EndObject();
}

void WriteJSON(Writer& w, const TemplateUpdateDetail& d) {
    w.BeginObject();
    w.Key("name");
    w.String(d.Name);
    w.Key("kind");
    w.String(d.Kind);
    w.Key("action");
    w.String(d.Action);
    writeOptional(w, "error", d.Error);
    w.EndObject();
}

void WriteJSON(Writer& w, const SourceStatus& s) {
    w.BeginObject();
    w.Key("id");
    w.String(s.ID);
    w.Key("name");
    w.String(s.Name);
    w.Key("url");
    w.String(s.URL);
    w.Key("ok");
    // The flag and the error text are written independently, so nothing here ties a false ok to a
    // non-empty error.
    w.Bool(s.OK);
    writeOptional(w, "error", s.Error);
    w.EndObject();
}

void WriteJSON(Writer& w, const TemplateUpdateResult& r) {
    w.BeginObject();
    w.Key("added");
    w.Int(r.Added);
    w.Key("updated");
    w.Int(r.Updated);
    w.Key("skipped");
    w.Int(r.Skipped);
    w.Key("failed");
    w.Int(r.Failed);
    // The details array is written even with no entries, as [], so a consumer can loop over it
    // without checking for the key.
    w.Key("details");
    w.BeginArray();
    for (const auto& d : r.Details) {
        WriteJSON(w, d);
    }
    w.EndArray();
    // The emptiness test comes before the key, so that warnings and sources drop key and array
    // together.
    if (!r.Warnings.empty()) {
        w.Key("warnings");
        w.BeginArray();
        for (const auto& s : r.Warnings) {
            w.String(s);
        }
        w.EndArray();
    }
    if (!r.Sources.empty()) {
        w.Key("sources");
        w.BeginArray();
        for (const auto& s : r.Sources) {
            WriteJSON(w, s);
        }
        w.EndArray();
    }
    w.EndObject();
}

// The type check comes before any field is read, so a value that is not an object leaves `out`
// untouched. A later failure can leave it partly filled, so use `out` only after success.
base::Status ReadJSON(const base::Value& v, RepoSource& out) {
    if (!v.is_object()) {
        return base::Errorf("cannot unmarshal %s into RepoSource", base::TypeName(v));
    }
    // Letter case is ignored, so "baseurl" is matched as well as the "BaseURL" that the writer
    // emits.
    DORVANE_TRY(base::json::ReadString(v, "ID", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(base::json::ReadString(v, "Name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "BaseURL", Keys::IgnoreCase, out.BaseURL));
    DORVANE_TRY(base::json::ReadBool(v, "Enabled", Keys::IgnoreCase, out.Enabled));
    DORVANE_TRY(base::json::ReadBool(v, "GPGCheck", Keys::IgnoreCase, out.GPGCheck));
    DORVANE_TRY(base::json::ReadString(v, "GPGKey", Keys::IgnoreCase, out.GPGKey));
    return {};
}

base::Status ReadJSON(const base::Value& v, RepoItem& out) {
    DORVANE_TRY(detail::RequireObject(v, "RepoItem"));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "displayName", Keys::IgnoreCase, out.DisplayName));
    DORVANE_TRY(base::json::ReadString(v, "kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(base::json::ReadString(v, "pluginversion", Keys::IgnoreCase, out.PluginVersion));
    DORVANE_TRY(base::json::ReadString(v, "checksum", Keys::IgnoreCase, out.Checksum));
    DORVANE_TRY(base::json::ReadString(v, "description", Keys::IgnoreCase, out.Description));
    DORVANE_TRY(base::json::ReadString(v, "author", Keys::IgnoreCase, out.Author));
    DORVANE_TRY(base::json::ReadString(v, "createdAt", Keys::IgnoreCase, out.CreatedAt));
    DORVANE_TRY(base::json::ReadString(v, "updatedAt", Keys::IgnoreCase, out.UpdatedAt));
    DORVANE_TRY(base::json::ReadString(v, "repo", Keys::IgnoreCase, out.Repo));
    return {};
}

// Nothing compares totalCount with the number of items read; a caller that relies on the count
// must check that itself.
base::Status ReadJSON(const base::Value& v, RepoMetadata& out) {
    DORVANE_TRY(detail::RequireObject(v, "RepoMetadata"));
    DORVANE_TRY(base::json::ReadString(v, "schemaVersion", Keys::IgnoreCase, out.SchemaVersion));
    DORVANE_TRY(base::json::ReadString(v, "repoName", Keys::IgnoreCase, out.RepoName));
    DORVANE_TRY(base::json::ReadString(v, "lastUpdated", Keys::IgnoreCase, out.LastUpdated));
    DORVANE_TRY(base::json::ReadInt(v, "totalCount", Keys::IgnoreCase, out.TotalCount));
    // The list is read last, so when it fails the header fields above may already have been stored
    // in `out`.
    DORVANE_TRY(detail::ReadRecords(v, "items", out.Items));
    return {};
}

base::Status ReadJSON(const base::Value& v, TemplateUpdateDetail& out) {
    DORVANE_TRY(detail::RequireObject(v, "TemplateUpdateDetail"));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "kind", Keys::IgnoreCase, out.Kind));
    DORVANE_TRY(base::json::ReadString(v, "action", Keys::IgnoreCase, out.Action));
    DORVANE_TRY(base::json::ReadString(v, "error", Keys::IgnoreCase, out.Error));
    return {};
}

base::Status ReadJSON(const base::Value& v, SourceStatus& out) {
    DORVANE_TRY(detail::RequireObject(v, "SourceStatus"));
    DORVANE_TRY(base::json::ReadString(v, "id", Keys::IgnoreCase, out.ID));
    DORVANE_TRY(base::json::ReadString(v, "name", Keys::IgnoreCase, out.Name));
    DORVANE_TRY(base::json::ReadString(v, "url", Keys::IgnoreCase, out.URL));
    DORVANE_TRY(base::json::ReadBool(v, "ok", Keys::IgnoreCase, out.OK));
    DORVANE_TRY(base::json::ReadString(v, "error", Keys::IgnoreCase, out.Error));
    return {};
}

// Reads the keys that the matching writer may leave out, warnings and sources, as well as those it
// writes unconditionally, so a new field needs a line on both sides.
base::Status ReadJSON(const base::Value& v, TemplateUpdateResult& out) {
    DORVANE_TRY(detail::RequireObject(v, "TemplateUpdateResult"));
    DORVANE_TRY(base::json::ReadInt(v, "added", Keys::IgnoreCase, out.Added));
    DORVANE_TRY(base::json::ReadInt(v, "updated", Keys::IgnoreCase, out.Updated));
    DORVANE_TRY(base::json::ReadInt(v, "skipped", Keys::IgnoreCase, out.Skipped));
    DORVANE_TRY(base::json::ReadInt(v, "failed", Keys::IgnoreCase, out.Failed));
    DORVANE_TRY(detail::ReadRecords(v, "details", out.Details));
    DORVANE_TRY(base::json::ReadStrings(v, "warnings", Keys::IgnoreCase, out.Warnings));
    DORVANE_TRY(detail::ReadRecords(v, "sources", out.Sources));
    return {};
}

} // namespace dorvane::models
