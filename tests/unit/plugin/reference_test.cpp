/*
 * Turns references such as "ab12" or "db-2.1" into plugins and compares the outcome with fixed
 * answers. A fake manager holding three plugins serves the lookups. Table cases run
 * ResolvePluginReference with or without a recording fallback, so they check both the result and
 * whether the fallback was asked; FindPluginByReference then runs against the same fake with no
 * fallback. Expected texts carry the fake's own messages behind the prefix "plugin not found: ",
 * so the fake's wording and the tables must change together.
 */
#include "models/ambiguous_id_error.hpp"
#include "plugin/reference.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvane::plugin {
namespace {

// Fills in just the three fields these tests read; the rest of the definition keeps its defaults.
PluginDefinitionPtr definition(std::string id, std::string name, std::string version) {
    auto d = std::make_shared<models::PluginDefinition>();
    d->ID = std::move(id);
    d->BaseInfo.Name = std::move(name);
    d->BaseInfo.PluginVersion = std::move(version);
    return d;
}

// Installed plugins in a list; lookups by ID prefix and by name and version.
class FakePluginManager : public PluginManager {
public:
    // The IDs are picked for their prefixes: "ab" fits two plugins, "ab12", "ab34" and "99f" fit
    // one each, and "beef" and "c0ffee" fit none. A new entry starting with one of these changes
    // the expected results below.
    std::vector<PluginDefinitionPtr> installed{definition("ab12cd", "web", "1.0"),
                                               definition("ab34ef", "db", "2.1"),
                                               definition("99ff00", "cache", "v3")};

    // Gathers all matches before deciding, because returning at the first one would hide that a
    // prefix is ambiguous. An empty prefix would match all three plugins and so count as ambiguous
    // too.
    base::Result<PluginDefinitionPtr> GetPluginByID(const std::string& prefix) override {
        std::vector<PluginDefinitionPtr> found;
        for (const auto& d : installed) {
            if (d->ID.starts_with(prefix)) {
                found.push_back(d);
            }
        }
        if (found.empty()) {
            return base::Error("no plugin with ID prefix " + prefix);
        }
        if (found.size() > 1) {
            // Matches are listed in the order of `installed`, which is why the expected text names
            // ab12cd before ab34ef.
            models::AmbiguousIDError ambiguous{prefix, {}};
            for (const auto& d : found) {
                ambiguous.Matches.push_back({d->ID, d->BaseInfo.Name, "plugin"});
            }
            // The error must keep its type as well as its text, since the tests ask
            // Is<models::AmbiguousIDError>() after it has passed through the resolver.
            return models::MakeAmbiguousIDError(std::move(ambiguous));
        }
        return found.front();
    }
    // Both parts must be equal, with no prefix or nearest-version matching: "db" with "2.2" fails
    // although db 2.1 is installed.
    base::Result<PluginDefinitionPtr> GetPlugin(const std::string& name,
                                                const std::string& version) override {
        for (const auto& d : installed) {
            if (d->BaseInfo.Name == name && d->BaseInfo.PluginVersion == version) {
                return d;
            }
        }
        return base::Error("plugin " + name + "-" + version + " is not installed");
    }

    // From here on the overrides give an empty result, a null pointer or the error "not used";
    // reference lookups are answered by the two methods above.
    base::Result<std::vector<models::PluginInfo>> DiscoverPlugins() override { return {}; }
    base::Result<std::string> ExecuteAction(const std::string&,
                                            const std::string&,
                                            const std::string&,
                                            const base::Value&) override {
        return base::Error("not used");
    }
    base::Result<PluginDefinitionPtr>
    FindPluginByIDPrefix(const std::string&, const std::string&, RepoOperations&, bool) override {
        return base::Error("not used");
    }
    base::Result<models::PluginInfo> GetPluginInfo(const std::string&,
                                                   const std::string&) const override {
        return base::Error("not used");
    }
    std::vector<models::PluginInfo> ListPlugins() const override { return {}; }
    std::shared_ptr<ActionRunner> Actions() override { return nullptr; }
};

// None leaves the fallback default-constructed, Finds answers any prefix with a made-up plugin,
// and Fails answers with an error that repeats the prefix.
enum class Fallback { None, Finds, Fails };

struct Case {
    std::string name;
    std::string reference;
    Fallback fallback;
    std::string want; // "name version", or the error text
    // Read only when resolving fails; a case that expects success leaves it false.
    bool ambiguous = false;
    bool asksFallback = false; // only a short ID that no installed plugin matches
};

class ResolvePluginReferenceCases : public ::testing::TestWithParam<Case> {};

TEST_P(ResolvePluginReferenceCases, GivesNameAndVersionOrExplains) {
    const Case& c = GetParam();
    FakePluginManager manager;
    // Captured by reference in the fallback, so each call leaves its prefix here for the last
    // check.
    std::vector<std::string> asked;
    IDPrefixFallback fallback;
    if (c.fallback != Fallback::None) {
        fallback = [&](const std::string& prefix) -> base::Result<PluginDefinitionPtr> {
            asked.push_back(prefix);
            if (c.fallback == Fallback::Fails) {
                return base::Error("no repository item with checksum prefix " + prefix);
            }
            // For "beef" this gives ID "beef0000", name "fetched" and version "0.9"; the case
            // compares the name and version but not the ID.
            return definition(prefix + "0000", "fetched", "0.9");
        };
    }
    auto resolved = ResolvePluginReference(manager, c.reference, fallback);
    // No separate success flag is needed: an unexpected success compares "name version" with the
    // error text and fails, and an unexpected error fails the same way round.
    if (resolved) {
        EXPECT_EQ(resolved->name + " " + resolved->version, c.want);
    } else {
        EXPECT_EQ(resolved.error().message(), c.want);
        EXPECT_EQ(resolved.error().Is<models::AmbiguousIDError>(), c.ambiguous);
    }
    // Comparing whole vectors checks the number of calls as well as the argument: exactly one call
    // with the reference unchanged, or none at all.
    EXPECT_EQ(asked,
              c.asksFallback ? std::vector<std::string>{c.reference} : std::vector<std::string>{});
}

// Cases that must not reach the fallback often still supply Finds, so that a wrong call shows up
// in `asked`. "my-app-v2" splits at the last hyphen into "my-app" and "v2". Four hex digits such
// as "beef" are looked up as an ID, while thirteen without a hyphen are refused as a name before
// any lookup. The case names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ResolvePluginReferenceCases,
    ::testing::Values(
        Case{"name_version_split_without_lookup", "nginx-1.2.3", Fallback::Finds, "nginx 1.2.3"},
        Case{"name_version_split_at_last_hyphen", "my-app-v2", Fallback::None, "my-app v2"},
        Case{"not_a_reference", "nginx", Fallback::None, "invalid plugin name \"nginx\""},
        Case{"thirteen_hex_digits_are_a_name",
             "0123456789abc",
             Fallback::Finds,
             "invalid plugin name \"0123456789abc\""},
        Case{"short_id_installed", "99f", Fallback::None, "cache v3"},
        Case{"short_id_installed_needs_no_fallback", "ab12", Fallback::Finds, "web 1.0"},
        Case{"short_id_ambiguous_never_falls_back",
             "ab",
             Fallback::Finds,
             "ambiguous ID \"ab\": matches 2 plugins:\n  ab12cd  web  plugin\n  ab34ef  db  "
             "plugin\nUse more characters to make it unique",
             true},
        Case{"short_id_missing_without_fallback",
             "beef",
             Fallback::None,
             "plugin not found: no plugin with ID prefix beef"},
        Case{"short_id_missing_found_by_fallback",
             "beef",
             Fallback::Finds,
             "fetched 0.9",
             false,
             true},
        Case{"short_id_missing_and_fallback_fails",
             "beef",
             Fallback::Fails,
             "plugin not found: no repository item with checksum prefix beef",
             false,
             true}),
    [](const auto& param) { return param.param.name; });

TEST(FindPluginByReference, LooksUpByShortIDOrByNameAndVersion) {
    FakePluginManager manager;
    struct Row {
        std::string reference;
        std::string want; // the plugin's ID, or the error text
    };
    // "c0ffee" is all hex digits and goes to the ID lookup, "db-2.2" is split and looked up by
    // name and version, and "web" is neither, so it fails without a lookup message.
    const std::vector<Row> rows{
        {"ab34", "ab34ef"},
        {"db-2.1", "ab34ef"},
        {"db-2.2", "plugin not found: plugin db-2.2 is not installed"},
        {"c0ffee", "plugin not found: no plugin with ID prefix c0ffee"},
        {"web", "invalid plugin name \"web\""},
    };
    for (const auto& row : rows) {
        auto found = FindPluginByReference(manager, row.reference);
        // One comparison serves both outcomes: the ID when found, otherwise the message. The
        // reference is printed on failure because all rows share this line.
        EXPECT_EQ(found ? (*found)->ID : found.error().message(), row.want) << row.reference;
    }
    // Kept out of the table because here the type of the error matters, not its text.
    auto ambiguous = FindPluginByReference(manager, "ab");
    ASSERT_FALSE(ambiguous);
    EXPECT_TRUE(ambiguous.error().Is<models::AmbiguousIDError>());
}

} // namespace
} // namespace dorvane::plugin
