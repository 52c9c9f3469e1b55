#pragma once

// Whole-document helpers over the record writers and readers:
//   ToJSON(record, style)  -> text
//   FromJSON<Record>(text) -> Result<Record>
// Every record header declares WriteJSON(Writer&, const R&) and
// ReadJSON(const Value&, R&); these templates work for all of them.

#include "base/error.hpp"
#include "base/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dorvane::models {

template <class R>
std::string ToJSON(const R& record, base::json::Style style = base::json::Style::Compact) {
    base::json::Writer w(style);
    WriteJSON(w, record);
    return w.take();
}

template <class R> base::Result<R> FromJSON(std::string_view text) {
    auto value = base::json::Parse(text);
    if (!value) {
        return value.error();
    }
    R record{};
    if (auto st = ReadJSON(*value, record); !st) {
        return st.error();
    }
    return record;
}

// Lists of records.
template <class R> void WriteJSON(base::json::Writer& w, const std::vector<R>& items) {
    w.BeginArray();
    for (const auto& item : items) {
        WriteJSON(w, item);
    }
    w.EndArray();
}

template <class R> base::Status ReadJSON(const base::Value& v, std::vector<R>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array()) {
        return base::Error("cannot unmarshal " + base::TypeName(v) + " into a list");
    }
    std::vector<R> items;
    items.reserve(v.size());
    for (const auto& item : v) {
        R record{};
        if (auto st = ReadJSON(item, record); !st) {
            return st;
        }
        items.push_back(std::move(record));
    }
    out = std::move(items);
    return {};
}

} // namespace dorvane::models
