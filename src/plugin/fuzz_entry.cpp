/*
 * Feeds arbitrary bytes to the meta.yaml loader and to placeholder substitution, and checks rules
 * that must hold for whatever input is accepted. The definition check loads, splits the catalogue
 * key back and compares two rounds of JSON. The substitution check runs the same replacements in
 * memory and through a file, then compares the texts and the amount of data held. Both entry
 * points pass their check to one shared runner, and a broken rule is reported through Fail.
 */
#include "plugin/fuzz_entry.hpp"

#include "base/files.hpp"
#include "base/fuzz_entry.hpp"
#include "models/codec.hpp"
#include "plugin/definition.hpp"
#include "plugin/substitution.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::plugin {

namespace {

using base::fuzz::Fail;

// A hyphen in the version disqualifies it because keys are split at the last hyphen: name "p" with
// version "1.0-2" makes "p-1.0-2", which would come back as "p-1.0" and "2".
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
    // Refusal is a valid outcome for arbitrary bytes; the rules below concern only documents that
    // load.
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
    // Versions of other shapes are legal in a definition but need not split back, so they are left
    // out of this rule.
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

// The next line of `input` (without its line feed), consumed.
std::string takeLine(std::string_view& input) {
    // When no line feed is left the rest is taken, and later calls return empty lines. Short
    // inputs therefore still give two keys and two values.
    const auto end = input.find('\n');
    std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

void checkSubstitution(std::string_view input) {
    if (input.empty()) {
        return;
    }
    // The cast keeps bytes above 127 from giving a negative remainder. Byte 65 gives 65 % 32 + 1 =
    // 2, so the file is read two bytes at a time.
    const std::size_t chunk = static_cast<unsigned char>(input.front()) % 32 + 1;
    input.remove_prefix(1);
    std::vector<std::pair<std::string, std::string>> values;
    for (int i = 0; i < 2; ++i) {
        // The key is read in its own statement because the order in which two arguments of one
        // call are evaluated is unspecified, and the key's line comes first.
        std::string key = takeLine(input);
        values.emplace_back(std::move(key), takeLine(input));
    }
    std::string expected(input);
    // Each pass works on the text the previous one left, so the order of the pairs matters and
    // SubstituteFile has to give the same result as this sequence.
    for (const auto& [key, text] : values) {
        ReplacePlaceholders(expected, key, text);
    }

    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "dorvane-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real folder path
    // from here on. It is not called when no temporary directory was found.
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        Fail("substitution", "cannot make a scratch folder", pattern);
    }
    const std::string file = pattern + "/f";
    if (auto written = base::WriteFile(file, input, 0600); !written) {
        Fail("substitution", "cannot write the scratch file", written.error().message());
    }
    SubstitutionStats stats;
    auto done = SubstituteFile(file, values, chunk, &stats);
    auto got = base::ReadFile(file);
    // The outcome and the file's content are already in memory, so the folder goes before any
    // check below can end the process.
    std::filesystem::remove_all(pattern, ec);
    if (!done) {
        Fail("substitution", "the file could not be substituted: " + done.error().message(), "");
    }
    if (!got || *got != expected) {
        Fail("substitution",
             "streaming differs from replacing in memory",
             (got ? *got : got.error().message()) + "\n---\n" + expected);
    }
    if (stats.LargestHeld > chunk + kMaxPlaceholderSize) {
        Fail("substitution",
             "held more than a piece and a placeholder",
             std::to_string(stats.LargestHeld));
    }
}

} // namespace

int FuzzSubstitution(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("substitution", data, size, checkSubstitution);
}

int FuzzMetaYAML(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("meta.yaml", data, size, checkDefinition);
}

} // namespace dorvane::plugin
