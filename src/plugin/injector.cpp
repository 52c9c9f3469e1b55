/*
 * Builds the configuration a plugin runs with from its declared settings and the values supplied
 * at run time. Runtime values are copied first and normalised to their declared types, then
 * missing fields get their defaults, and finally the mappings copy values to further keys. The
 * first value that does not fit its type ends the merge with an error naming the field. Alongside
 * the values, a trace records where each key came from, and a set remembers which lists
 * normalisation made, for the wording of errors.
 */
#include "plugin/injector.hpp"

#include "base/format.hpp"
#include "log/logger.hpp"
#include "plugin/detail/text.hpp"

#include <set>
#include <unordered_set>

namespace dorvane::plugin {

namespace {

constexpr std::string_view kStringType = "string";
constexpr std::string_view kStringListType = "string[]";

// Type names follow the Go vocabulary users see in these messages. A list
// that normalisation produced is a list of texts ("[]string"), while one read
// from JSON or YAML is "[]interface {}" whatever it holds; the values
// themselves do not remember the difference, so the caller says which it is.
std::string typeName(const base::Value& value, bool producedList) {
    if (producedList && value.is_array()) {
        return "[]string";
    }
    return base::TypeName(value);
}

// Converts or checks a value by its declared type. Types other than the two known ones, including
// an empty type, let the value through unchanged. `producedList` affects only the type name in the
// error text.
base::Result<base::Value>
normalize(std::string_view type, const base::Value& value, bool producedList) {
    type = detail::TrimSpace(type);
    if (type == kStringType) {
        if (!value.is_string()) {
            return base::Error(
                base::Sprintf("expected string, got %s", typeName(value, producedList)));
        }
        return value;
    }
    if (type == kStringListType) {
        return normalizeStringSlice(value);
    }
    return value;
}

base::Error injectorError(const char* code, std::string message, std::string detail) {
    // The message is copied here and moved on the next line, so the payload has to be built first.
    InjectorError payload{code, message, {std::move(detail)}};
    return base::Error(std::move(message)).With(std::move(payload));
}

} // namespace

base::Result<base::Value> normalizeBySettingType(std::string_view type, const base::Value& value) {
    return normalize(type, value, false);
}

base::Result<base::Value> normalizeStringSlice(const base::Value& value) {
    // These views, and those in `seen`, point into the strings held by `value`; text is copied
    // only when an item enters the result.
    std::vector<std::string_view> candidates;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!item.is_string()) {
                return base::Errorf("string[] contains non-string %T", item);
            }
            candidates.emplace_back(item.get_ref<const std::string&>());
        }
    } else if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        if (detail::TrimSpace(text).empty()) {
            return base::Error("empty string[] value");
        }
        // Every comma splits, so "a,,b" keeps its empty middle item and is refused below.
        for (std::size_t start = 0;;) {
            auto comma = text.find(',', start);
            if (comma == std::string_view::npos) {
                // The piece after the last comma is kept even when empty, so "a," is refused like
                // "a,,b".
                candidates.push_back(text.substr(start));
                break;
            }
            candidates.push_back(text.substr(start, comma - start));
            start = comma + 1;
        }
    } else {
        return base::Errorf("expected string or []string, got %T", value);
    }

    base::Value result = base::Value::array();
    std::unordered_set<std::string_view> seen;
    for (auto candidate : candidates) {
        auto item = detail::TrimSpace(candidate);
        if (item.empty()) {
            return base::Error("string[] contains empty item");
        }
        // A repeated item is dropped and the first one keeps its place: "a, b,a" becomes
        // ["a","b"].
        if (seen.insert(item).second) {
            result.push_back(std::string(item));
        }
    }
    // Reached with an empty array, which has no items to fail on; blank text was refused earlier.
    if (result.empty()) {
        return base::Error("string[] is empty after normalization");
    }
    return result;
}

base::Result<base::Value>
mergeConfig(const models::Settings& settings, const base::Value& runtime, InjectionTrace* trace) {
    InjectionTrace localTrace;
    // A caller's trace is added to, not cleared, and after an error it holds the tags set up to
    // that point.
    InjectionTrace& tr = trace != nullptr ? *trace : localTrace;

    base::Value merged = base::Value::object();
    // A runtime value that is not an object counts as having no values, without an error.
    if (runtime.is_object()) {
        for (const auto& [key, value] : runtime.items()) {
            merged[key] = value;
            tr[key] = "runtime_value";
        }
    }

    // When a key is declared more than once, its last type applies. The mappings use this table
    // too, to look up the type of their targets.
    std::map<std::string, std::string> types;
    for (const auto& field : settings.Could) {
        if (!field.Key.empty()) {
            types[field.Key] = std::string(detail::TrimSpace(field.Type));
        }
    }

    // Keys whose value is a list that normalisation made (see typeName).
    std::set<std::string> producedLists;
    for (auto& [key, value] : merged.items()) {
        auto type = types.find(key);
        if (type == types.end() || type->second.empty()) {
            continue;
        }
        auto normalized = normalize(type->second, value, false);
        if (!normalized) {
            return injectorError(
                kSettingValueInvalid,
                base::Sprintf("Invalid value for field %q: %v", key, normalized.error()),
                key);
        }
        if (type->second == kStringListType) {
            producedLists.insert(key);
        }
        // Replaces the value in place; no key is added or removed, so the iteration stays valid.
        value = std::move(*normalized);
    }

    for (const auto& field : settings.Could) {
        // Defaults come after the type pass and are taken as written. A key the runtime supplied
        // keeps its value even if that is null, because presence is what counts.
        if (field.Key.empty() || merged.contains(field.Key) || field.Default.is_null()) {
            continue;
        }
        merged[field.Key] = field.Default;
        tr[field.Key] = "plugin_default";
    }

    for (const auto& [source, target] : settings.Map) {
        // The lookup sees defaults and the results of earlier mappings, so a target can serve as
        // the source of a later pair. A source with no value leaves its target untouched.
        auto it = merged.find(source);
        if (it == merged.end()) {
            continue;
        }
        // A copy, since the source key stays in the result and may feed other targets.
        base::Value value = *it;
        bool producedList = producedLists.contains(source);
        if (auto type = types.find(target); type != types.end() && !type->second.empty()) {
            auto normalized = normalize(type->second, value, producedList);
            if (!normalized) {
                return injectorError(
                    kMappedSettingValueInvalid,
                    base::Sprintf("Invalid mapped value for field %q from key %q: %v",
                                  target,
                                  source,
                                  normalized.error()),
                    target);
            }
            // A list made for the source stays marked when the target has no type: "a,b"
            // normalised as string[] and then mapped is still a produced list under its new key.
            producedList = producedList || type->second == kStringListType;
            value = std::move(*normalized);
        }
        // Overwrites whatever the target held, be it a runtime value or a default.
        merged[target] = std::move(value);
        if (producedList) {
            producedLists.insert(target);
        } else {
            // The target may have held a produced list that was just overwritten, so its old mark
            // must not survive.
            producedLists.erase(target);
        }
        tr[target] = base::Sprintf("mapped_runtime_value:%s->%s", source, target);
    }

    base::Value traceValue = base::Value::object();
    for (const auto& [key, tag] : tr) {
        traceValue[key] = tag;
    }
    // The tags name the origin of each key, not its value, so configuration contents stay out of
    // this message.
    log::Debug("Plugin configuration injection trace", {{"trace", traceValue}});
    return merged;
}

base::Result<base::Value> defaultInjector::Inject(const models::Settings& settings,
                                                  const base::Value& runtime) const {
    return mergeConfig(settings, runtime);
}

} // namespace dorvane::plugin
