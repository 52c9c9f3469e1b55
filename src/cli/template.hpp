#pragma once

// `dorvane template list|update|pull|search`: rendering what the server's
// template catalogue answers.

#include "models/repo.hpp"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::cli {

// One row of the template tables, already shortened for display.
struct templateItem {
    std::string ID;
    std::string Repo;
    std::string Name;
    std::string PluginVersion;
    std::string Updated;
    std::string Description;
    std::string Kind;
};

// The row for `item`: the checksum cut to 12 bytes unless `noTrunc`, the
// display name to 20 characters, a description over 200 bytes to 197 bytes
// and "...", the update time through formatTemplateUpdatedDate.
templateItem newTemplateItem(const models::RepoItem& item, bool noTrunc);

// A calendar date "2024-01-31" stays; an RFC 3339 timestamp becomes its date
// in its own offset; any other text stays as it is.
std::string formatTemplateUpdatedDate(std::string_view text);

void writeTemplateTable(std::ostream& out, const std::vector<templateItem>& items);

} // namespace dorvane::cli
