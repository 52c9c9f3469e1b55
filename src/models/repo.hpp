#pragma once

// Repository sources, items and metadata, and the outcome of a template update.

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dorvane::models {

// One source of the repository list (repo.conf); the API carries it as
// {"ID":..,"Name":..,"BaseURL":..,"Enabled":..}, keys read without regard to
// letter case, an absent Enabled read as false. "GPGCheck" (true) and
// "GPGKey" follow only when set, so an unsigned source reads as it always did.
struct RepoSource {
    std::string ID;      // section name, metadata path segment, cache file name
    std::string Name;    // display name
    std::string BaseURL; // scheme, host and optional path prefix, no trailing "/"
    bool Enabled = false;
    // The metadata must carry a detached OpenPGP signature by one of the
    // keys of GPGKey ("file://" paths of armored public keys, separated by
    // whitespace).
    bool GPGCheck = false;
    std::string GPGKey{}; // braced: initializers that list only the fields above may omit it

    friend bool operator==(const RepoSource&, const RepoSource&) = default;
};

struct RepoItem {
    std::string ID;
    std::string Name;
    std::string DisplayName;   // omitted when empty
    std::string Kind;          // "plugin" or "scenario"
    std::string PluginVersion; // key "pluginversion"; omitted when empty
    std::string Checksum;
    std::string Description; // omitted when empty
    std::string Author;      // omitted when empty
    std::string CreatedAt;   // omitted when empty; never interpreted
    std::string UpdatedAt;   // omitted when empty; never interpreted
    std::string Repo;        // omitted when empty
};

struct RepoMetadata {
    std::string SchemaVersion;
    std::string RepoName;
    std::string LastUpdated;
    std::int64_t TotalCount = 0;
    std::vector<RepoItem> Items;
};

struct TemplateUpdateDetail {
    std::string Name;
    std::string Kind;
    std::string Action;
    std::string Error; // omitted when empty
};

struct SourceStatus {
    std::string ID;
    std::string Name;
    std::string URL;
    bool OK = false;
    std::string Error; // omitted when empty
};

struct TemplateUpdateResult {
    std::int64_t Added = 0;
    std::int64_t Updated = 0;
    std::int64_t Skipped = 0;
    std::int64_t Failed = 0;
    std::vector<TemplateUpdateDetail> Details; // always written
    std::vector<std::string> Warnings;         // omitted when empty
    std::vector<SourceStatus> Sources;         // omitted when empty
};

void WriteJSON(base::json::Writer& w, const RepoSource& s);
void WriteJSON(base::json::Writer& w, const RepoItem& i);
void WriteJSON(base::json::Writer& w, const RepoMetadata& m);
void WriteJSON(base::json::Writer& w, const TemplateUpdateDetail& d);
void WriteJSON(base::json::Writer& w, const SourceStatus& s);
void WriteJSON(base::json::Writer& w, const TemplateUpdateResult& r);

[[nodiscard]] base::Status ReadJSON(const base::Value& v, RepoSource& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, RepoItem& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, RepoMetadata& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, TemplateUpdateDetail& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, SourceStatus& out);
[[nodiscard]] base::Status ReadJSON(const base::Value& v, TemplateUpdateResult& out);

} // namespace dorvane::models
