/*
 * Folds the host counts of a task's steps into one map, then builds the table rows and both name
 * lists in a single pass over it. Everything is gathered before the first write, so a task without
 * counts leaves the stream untouched.
 */
#include "cli/host_recap.hpp"

#include "base/unicode.hpp"
#include "cli/table.hpp"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace dorvane::cli {

namespace {

void nameHosts(std::ostream& out, std::string_view label, const std::vector<std::string>& hosts) {
    if (hosts.empty()) {
        return;
    }
    out << label << ": ";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // Escaping line breaks too keeps the whole list on one line, whatever a host name
        // contains.
        out << (i == 0 ? "" : ", ") << base::EscapeControls(hosts[i], base::LineBreaks::Escape);
    }
    out << "\n";
}

} // namespace

void PrintHostRecap(std::ostream& out, const models::Task& task) {
    std::map<std::string, models::HostCounts> sums;
    for (const auto& execution : task.PluginExecutions) {
        for (const auto& [host, counts] : execution.Hosts) {
            // The first sight of a host creates its entry, later steps add to it: 3 ok in one step
            // and 2 in the next give 5.
            auto& sum = sums[host];
            sum.Ok += counts.Ok;
            sum.Changed += counts.Changed;
            sum.Failed += counts.Failed;
            sum.Skipped += counts.Skipped;
            sum.Unreachable += counts.Unreachable;
            sum.Rescued += counts.Rescued;
            sum.Ignored += counts.Ignored;
        }
    }
    if (sums.empty()) {
        return;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> failed;
    std::vector<std::string> unreachable;
    rows.reserve(sums.size());
    for (const auto& [host, c] : sums) {
        rows.push_back({host,
                        std::to_string(c.Ok),
                        std::to_string(c.Changed),
                        std::to_string(c.Failed),
                        std::to_string(c.Unreachable),
                        std::to_string(c.Skipped)});
        // The two tests are independent, so a host with both counts above zero is named in both
        // lists.
        if (c.Failed > 0) {
            failed.push_back(host);
        }
        if (c.Unreachable > 0) {
            unreachable.push_back(host);
        }
    }
    out << "\n";
    writeDisplayWidthTable(
        out, {"HOST", "OK", "CHANGED", "FAILED", "UNREACHABLE", "SKIPPED"}, rows, 2);
    nameHosts(out, "Failed hosts", failed);
    nameHosts(out, "Unreachable hosts", unreachable);
    out << std::flush;
}

} // namespace dorvane::cli
