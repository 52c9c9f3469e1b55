// The scenario half of FileStorage: scenario documents in
// <base>/template/scenarios, found by file stem, by name or by ID prefix.

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/hash.hpp"
#include "base/yaml.hpp"
#include "log/logger.hpp"
#include "storage/file_storage.hpp"

#include <mutex>

namespace dorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kYAMLExt = ".yaml";
constexpr std::size_t kContentIDLength = 12;

std::string contentID(std::string_view bytes) {
    return base::Sha256Hex(bytes).substr(0, kContentIDLength);
}

bool isScenarioFile(const base::DirEntry& entry) {
    return !entry.isDir && entry.name.ends_with(kYAMLExt);
}

std::string stem(const std::string& fileName) {
    return fileName.substr(0, fileName.size() - kYAMLExt.size());
}

// The direct lookup turns the identifier into a file name; anything that could
// leave the scenario directory or cut the path short is only searched for.
bool usableAsFileStem(const std::string& identifier) {
    return identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos;
}

// An empty document would decode to a scenario without name or steps; it is
// treated as unreadable instead of being listed as a blank record.
base::Result<models::Scenario> parseScenario(std::string_view bytes) {
    auto node = base::yaml::Load(bytes);
    if (!node) {
        return node.error();
    }
    if (node->IsNull()) {
        return base::Error("empty scenario document");
    }
    models::Scenario scenario;
    DORVANE_TRY(models::ReadYAML(*node, scenario));
    return scenario;
}

struct ScenarioFile {
    models::Scenario scenario;
    std::string contentID;
};

// Reads and parses one scenario file; both failures are reasons to skip it.
base::Result<ScenarioFile> loadScenario(const fs::path& path) {
    auto bytes = base::ReadFile(path);
    if (!bytes) {
        return bytes.error();
    }
    auto scenario = parseScenario(*bytes);
    if (!scenario) {
        return scenario.error();
    }
    return ScenarioFile{std::move(*scenario), contentID(*bytes)};
}

// A scenario found by its file: it is known by the content ID of that file.
models::Scenario identified(ScenarioFile file) {
    file.scenario.ID = std::move(file.contentID);
    if (file.scenario.Kind.empty()) {
        file.scenario.Kind = "scenario";
    }
    return std::move(file.scenario);
}

} // namespace

base::Status FileStorage::SaveScenario(models::Scenario& scenario) {
    std::unique_lock lock(mu);
    return saveScenarioLocked(scenario);
}

base::Status FileStorage::UpdateScenario(models::Scenario& scenario) {
    std::unique_lock lock(mu);
    return saveScenarioLocked(scenario);
}

base::Status FileStorage::saveScenarioLocked(models::Scenario& scenario) {
    const auto marshal = [&]() -> base::Result<std::string> {
        auto yaml = models::ScenarioToYAML(scenario);
        if (!yaml) {
            log::Error("Failed to marshal scenario",
                       {{"scenario_name", scenario.Name}, {"error", yaml.error()}});
            return base::Errorf("failed to marshal scenario: %w", yaml.error());
        }
        return yaml;
    };
    // The file is named after the document as submitted, so saving the same
    // document twice finds the file of the first save and writes nothing.
    auto submitted = marshal();
    if (!submitted) {
        return submitted.error();
    }
    scenario.ID = contentID(*submitted);
    if (scenario.Kind.empty()) {
        scenario.Kind = "scenario";
    }
    const fs::path path = layout.TemplateScenariosDir() / (scenario.ID + std::string(kYAMLExt));
    if (base::Stat(path)) {
        return {};
    }
    auto stored = marshal();
    if (!stored) {
        return stored.error();
    }
    return atomicWrite(path, *stored, filePerm);
}

base::Result<std::vector<std::string>>
FileStorage::findScenariosByNameInDir(const std::string& name, const fs::path& dir) const {
    auto entries = base::ListDir(dir);
    if (!entries) {
        log::Error("Failed to read directory",
                   {{"directory", dir.string()}, {"error", entries.error()}});
        return base::Errorf("failed to read directory %s: %w", dir.string(), entries.error());
    }
    std::vector<std::string> files;
    for (const auto& entry : *entries) {
        if (!isScenarioFile(entry)) {
            continue;
        }
        auto file = loadScenario(dir / entry.name);
        if (file && file->scenario.Name == name) {
            files.push_back(entry.name);
        }
    }
    return files;
}

base::Result<std::vector<models::MatchInfo>>
FileStorage::findScenariosByContentIDInDir(const std::string& identifier,
                                           const fs::path& dir) const {
    auto entries = base::ListDir(dir);
    if (!entries) {
        log::Error("Failed to read directory",
                   {{"directory", dir.string()}, {"error", entries.error()}});
        return base::Errorf("failed to read directory %s: %w", dir.string(), entries.error());
    }
    std::vector<models::MatchInfo> matches;
    for (const auto& entry : *entries) {
        if (!isScenarioFile(entry)) {
            continue;
        }
        auto file = loadScenario(dir / entry.name);
        if (!file) {
            continue;
        }
        const bool byField = file->scenario.ID.starts_with(identifier);
        const bool byContent =
            identifier.size() <= kContentIDLength && file->contentID.starts_with(identifier);
        if (byField || byContent) {
            matches.push_back({stem(entry.name), file->scenario.Name, "scenario"});
        }
    }
    if (matches.size() > 1) {
        return models::MakeAmbiguousIDError({identifier, std::move(matches)});
    }
    return matches;
}

base::Result<FoundScenario> FileStorage::FindScenario(const std::string& identifier) const {
    std::shared_lock lock(mu);
    return getScenarioLocked(identifier);
}

base::Result<FoundScenario> FileStorage::getScenarioLocked(const std::string& identifier) const {
    const fs::path dir = layout.TemplateScenariosDir();
    // Each step either answers or falls through; `searchable` turns false when
    // a step fails in a way that makes the later searches pointless.
    bool searchable = true;
    if (usableAsFileStem(identifier)) {
        const fs::path path = dir / (identifier + std::string(kYAMLExt));
        auto bytes = base::ReadFile(path);
        if (bytes) {
            auto scenario = parseScenario(*bytes);
            if (!scenario) {
                log::Error("Failed to unmarshal scenario",
                           {{"file_name", path.filename().string()}, {"error", scenario.error()}});
                return base::Errorf("failed to unmarshal scenario: %w", scenario.error());
            }
            return FoundScenario{identified({std::move(*scenario), contentID(*bytes)}), {}};
        }
        searchable = bytes.error().Is<base::NotFound>();
    }
    if (searchable) {
        auto byName = findScenariosByNameInDir(identifier, dir);
        if (byName && !byName->empty()) {
            const std::string& first = byName->front();
            if (auto file = loadScenario(dir / first)) {
                // Found by name, the record is returned as the file states it.
                FoundScenario found{std::move(file->scenario), {}};
                found.Notices.push_back(base::Sprintf(
                    "Info: Scenario found by name '%s' in file %s\n", identifier, first));
                if (byName->size() > 1) {
                    found.Notices.push_back(base::Sprintf(
                        "Warning: Multiple scenarios found with name '%s'. Using first match: %s\n",
                        identifier,
                        first));
                }
                return found;
            }
        } else if (byName) {
            auto byID = findScenariosByContentIDInDir(identifier, dir);
            if (!byID && byID.error().Is<models::AmbiguousIDError>()) {
                return byID.error();
            }
            if (byID && byID->size() == 1) {
                const fs::path path = dir / (byID->front().ID + std::string(kYAMLExt));
                if (auto file = loadScenario(path)) {
                    return FoundScenario{identified(std::move(*file)), {}};
                }
            }
        }
    }
    log::Debug("Scenario not found", {{"scenario_id", identifier}});
    return base::Errorf("scenario %s not found", identifier).With(base::NotFound{});
}

base::Result<std::vector<std::string>> FileStorage::DeleteScenario(const std::string& identifier) {
    std::unique_lock lock(mu);
    const fs::path dir = layout.TemplateScenariosDir();
    // The last removal that failed for another reason than a missing file.
    std::optional<base::Error> failure;
    const auto remove = [&](const fs::path& path) {
        auto removed = base::Remove(path);
        if (!removed && !removed.error().Is<base::NotFound>()) {
            failure = removed.error();
        }
        return removed.has_value();
    };

    if (usableAsFileStem(identifier) && remove(dir / (identifier + std::string(kYAMLExt)))) {
        return std::vector<std::string>();
    }
    auto byName = findScenariosByNameInDir(identifier, dir);
    if (byName) {
        // Only the first file is removed even when several carry the name.
        if (!byName->empty() && remove(dir / byName->front())) {
            return std::vector<std::string>{
                base::Sprintf("Info: Scenario '%s' deleted from file %s (matched by name)\n",
                              identifier,
                              byName->front())};
        }
        auto byID = findScenariosByContentIDInDir(identifier, dir);
        if (!byID && byID.error().Is<models::AmbiguousIDError>()) {
            return byID.error();
        }
        if (byID && byID->size() == 1) {
            const std::string& match = byID->front().ID;
            if (remove(dir / (match + std::string(kYAMLExt)))) {
                return std::vector<std::string>{base::Sprintf(
                    "Info: Scenario '%s' deleted from file %s (matched by content ID)\n",
                    identifier,
                    match)};
            }
        }
    }
    if (failure) {
        log::Error("Failed to delete scenario file",
                   {{"scenario_id", identifier}, {"error", *failure}});
        return base::Errorf("failed to delete scenario file: %w", *failure);
    }
    log::Error("Scenario not found", {{"scenario_id", identifier}});
    return base::Errorf("scenario %s not found", identifier).With(base::NotFound{});
}

base::Result<std::vector<models::Scenario>> FileStorage::ListScenarios() const {
    std::shared_lock lock(mu);
    auto entries = base::ListDir(layout.TemplateScenariosDir());
    if (!entries) {
        log::Error(
            "Failed to read scenario directory",
            {{"scenario_dir", layout.TemplateScenariosDir().string()}, {"error", entries.error()}});
        return base::Errorf("failed to read scenario directory: %w", entries.error());
    }
    std::vector<models::Scenario> scenarios;
    for (const auto& entry : *entries) {
        if (!isScenarioFile(entry)) {
            continue;
        }
        // A file that cannot be read or parsed is left out; the lookup has
        // logged it. A file found by its own stem comes without notices.
        if (auto found = getScenarioLocked(stem(entry.name))) {
            scenarios.push_back(std::move(found->Scenario));
        }
    }
    return scenarios;
}

} // namespace dorvane::storage
