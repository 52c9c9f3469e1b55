/*
 * Helpers that move single fields between JSON or YAML trees and record members. The JSON readers
 * look a key up through FindFold, the YAML readers through Node::Get; in both groups an absent or
 * null field is a success that leaves the output alone, so defaults set by the caller survive.
 * Values are parsed into a local first and assigned at the end, so a failing field does not leave
 * a half-filled list or map behind. Errors are returned to the record decoder, which passes them
 * up.
 */
#pragma once

// Field readers shared by the record decoders of this folder.

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::models::detail {

using base::json::Keys;

inline base::Status ReadTime(const base::Value& obj, std::string_view key, base::Time& out) {
    const auto* v = base::json::FindFold(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string()) {
        return base::Errorf(
            "cannot unmarshal %s into field %q of type time", base::TypeName(*v), key);
    }
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
        return t.error();
    }
    out = *t;
    return {};
}

inline base::Status
ReadOptTime(const base::Value& obj, std::string_view key, std::optional<base::Time>& out) {
    const auto* v = base::json::FindFold(obj, key);
    // ReadTime also succeeds on an absent or null field, so without this check `t` would be stored
    // and the optional would look set.
    if (v == nullptr || v->is_null()) {
        return {};
    }
    base::Time t;
    DORVANE_TRY(ReadTime(obj, key, t));
    out = t;
    return {};
}

inline base::Status
ReadOptString(const base::Value& obj, std::string_view key, std::optional<std::string>& out) {
    const auto* v = base::json::FindFold(obj, key);
    // Checked here so that the optional is filled only when there is a value; an empty string in
    // the input still sets it.
    if (v == nullptr || v->is_null()) {
        return {};
    }
    std::string s;
    DORVANE_TRY(base::json::ReadString(obj, key, Keys::IgnoreCase, s));
    out = std::move(s);
    return {};
}

// A nested record; absent or null leaves `out` untouched.
template <class R> base::Status ReadRecord(const base::Value& obj, std::string_view key, R& out) {
    const auto* v = base::json::FindFold(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    // ReadJSON is found through the namespace of R when the template is instantiated, so R needs
    // an overload there.
    return ReadJSON(*v, out);
}

template <class R>
base::Status ReadRecords(const base::Value& obj, std::string_view key, std::vector<R>& out) {
    const auto* v = base::json::FindFold(obj, key);
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_array()) {
        return base::Errorf(
            "cannot unmarshal %s into field %q of type list", base::TypeName(*v), key);
    }
    // Collected aside: if the third of five items fails, `out` still holds its earlier contents.
    // On success the list is replaced, not extended.
    std::vector<R> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
        R record{};
        DORVANE_TRY(ReadJSON(item, record));
        items.push_back(std::move(record));
    }
    out = std::move(items);
    return {};
}

// Null is rejected as well, so decoders that start with this check need a real object; field
// readers filter out null before they get here.
inline base::Status RequireObject(const base::Value& v, std::string_view record) {
    if (!v.is_object()) {
        return base::Errorf("cannot unmarshal %s into %s", base::TypeName(v), record);
    }
    return {};
}

// Whether a map of values counts as empty for omit-if-empty.
inline bool IsEmptyMap(const base::Value& v) {
    // Only null and {} count as empty. A value of another kind, even an empty array, is still
    // written.
    return v.is_null() || (v.is_object() && v.empty());
}

// YAML field readers: keys match exactly; a text field takes any scalar's text
// as written; wrong kinds name the line.
inline base::Error YamlKindError(const base::yaml::Node& n, std::string_view want) {
    const char* kind = n.IsMap() ? "!!map" : n.IsSequence() ? "!!seq" : "!!str";
    return base::Errorf("yaml: line %d: cannot unmarshal %s into %s", n.Line(), kind, want);
}

inline base::Status
YamlString(const base::yaml::Node& obj, std::string_view key, std::string& out) {
    auto n = obj.Get(key);
    if (!n || n->IsNull()) {
        return {};
    }
    if (!n->IsScalar()) {
        return YamlKindError(*n, "string");
    }
    out = n->Text();
    return {};
}

inline base::Status
YamlStrings(const base::yaml::Node& obj, std::string_view key, std::vector<std::string>& out) {
    auto n = obj.Get(key);
    if (!n || n->IsNull()) {
        return {};
    }
    if (!n->IsSequence()) {
        return YamlKindError(*n, "[]string");
    }
    std::vector<std::string> items;
    for (const auto& item : n->Items()) {
        // Null items are let through and keep their place in the list; only nested maps and
        // sequences are refused.
        if (!item.IsScalar() && !item.IsNull()) {
            return YamlKindError(item, "string");
        }
        items.push_back(item.Text());
    }
    out = std::move(items);
    return {};
}

inline base::Status YamlStringMap(const base::yaml::Node& obj,
                                  std::string_view key,
                                  std::map<std::string, std::string>& out) {
    auto n = obj.Get(key);
    if (!n || n->IsNull()) {
        return {};
    }
    if (!n->IsMap()) {
        return YamlKindError(*n, "map[string]string");
    }
    std::map<std::string, std::string> items;
    for (const auto& [name, item] : n->Members()) {
        if (!item.IsScalar() && !item.IsNull()) {
            return YamlKindError(item, "string");
        }
        // Assignment lets a later member with the same name replace an earlier one.
        items[name] = item.Text();
    }
    out = std::move(items);
    return {};
}

// A map of any values; must be a mapping when present.
inline base::Status
YamlObject(const base::yaml::Node& obj, std::string_view key, base::Value& out) {
    auto n = obj.Get(key);
    if (!n || n->IsNull()) {
        return {};
    }
    if (!n->IsMap()) {
        return YamlKindError(*n, "map[string]interface {}");
    }
    // Converts the whole subtree, so nested maps and lists are kept, unlike in YamlStringMap.
    out = n->ToValue();
    return {};
}

// The paging and ordering members the list filters share, each left out at
// its zero value.
inline void WritePaging(base::json::Writer& w,
                        std::int64_t limit,
                        std::int64_t offset,
                        const std::string& orderBy,
                        bool orderDesc) {
    // Only zero is left out; a negative number is written. Limit 20 with offset 0 and no ordering
    // adds just "limit":20. The caller must have an object open.
    if (limit != 0) {
        w.Key("limit");
        w.Int(limit);
    }
    if (offset != 0) {
        w.Key("offset");
        w.Int(offset);
    }
    if (!orderBy.empty()) {
        w.Key("order_by");
        w.String(orderBy);
    }
    if (orderDesc) {
        w.Key("order_desc");
        w.Bool(true);
    }
}

} // namespace dorvane::models::detail
