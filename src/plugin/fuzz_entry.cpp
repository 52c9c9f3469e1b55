#include "plugin/fuzz_entry.hpp"

#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace dorvane::plugin {

namespace {

using base::fuzz::Fail;

bool looksLikeVersion(std::string_view version) {
    if (version.empty() || version.find('-') != std::string_view::npos) {
        return false;
    }
    const char first = version.front();
    return (first >= '0' && first <= '9') || first == 'v' || first == 'V';
}

models::PluginDefinition readJSON(const std::string& json) {
    auto definition = models::FromJSON<models::PluginDefinition>(json);
    if (!definition) {
        Fail(
            "meta.yaml", "the JSON form does not read back: " + definition.error().message(), json);
    }
    return std::move(*definition);
}

void checkDefinition(std::string_view input) {
    auto definition = LoadDefinitionFromYAML(input);
    if (!definition) {
        return;
    }
    const auto& info = definition->BaseInfo;
    if (info.Name.empty() || info.PluginVersion.empty() || info.Description.empty() ||
        definition->Run.Actions.empty() || definition->SchemaVersion.empty() ||
        definition->Kind.empty()) {
        Fail("meta.yaml", "a loaded definition misses a required part", input);
    }

    const std::string key = PluginKey(info.Name, info.PluginVersion);
    auto split = ParsePluginNameVersion(key);
    if (looksLikeVersion(info.PluginVersion) &&
        (!split || split->name != info.Name || split->version != info.PluginVersion)) {
        Fail("meta.yaml", "the catalogue key does not split back", key);
    }

    // JSON reads every number as a double, so an integer default beyond 2^53
    // comes back rounded from the first read; from then on the text must not
    // change.
    const std::string first = models::ToJSON(readJSON(models::ToJSON(*definition)));
    if (const std::string second = models::ToJSON(readJSON(first)); second != first) {
        Fail("meta.yaml", "the JSON round trip is not stable", first + "\n---\n" + second);
    }
}

} // namespace

int FuzzMetaYAML(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("meta.yaml", data, size, checkDefinition);
}

} // namespace dorvane::plugin
