/*
 * Prints text tables aligned by display width. writeDisplayWidthTable first escapes the cells,
 * then measures each column over header and rows, then pads and writes line by line; the order
 * matters because escaping can change a cell's width. No line is written until all widths are
 * known, so an escaped copy of the whole table is held in memory.
 */
#include "cli/table.hpp"

#include "base/unicode.hpp"

#include <algorithm>
#include <ostream>

namespace dorvane::cli {

std::string padToDisplayWidth(std::string_view text, std::size_t width) {
    std::string padded(text);
    // Checked before subtracting, as the unsigned difference would wrap for text wider than the
    // column; such text is returned whole.
    if (const std::size_t w = base::DisplayWidth(text); w < width) {
        padded.append(width - w, ' ');
    }
    return padded;
}

void writeDisplayWidthTable(std::ostream& out,
                            const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows,
                            int gap) {
    if (headers.empty()) {
        return;
    }
    const std::size_t columns = headers.size();
    // Cells hold server text: escaped before measuring, so that the widths are
    // those of what is printed and a line feed in a cell cannot start a row.
    const auto escapeRow = [columns](const std::vector<std::string>& row) {
        // Sized to the header count up front, so the later loops may index every column even for a
        // short row.
        std::vector<std::string> escaped(columns);
        for (std::size_t i = 0; i < columns && i < row.size(); ++i) {
            escaped[i] = base::EscapeControls(row[i], base::LineBreaks::Escape);
        }
        return escaped;
    };
    const std::vector<std::string> header = escapeRow(headers);
    std::vector<std::vector<std::string>> body;
    body.reserve(rows.size());
    for (const auto& row : rows) {
        body.push_back(escapeRow(row));
    }
    std::vector<std::size_t> widths(columns, 0);
    for (std::size_t i = 0; i < columns; ++i) {
        widths[i] = base::DisplayWidth(header[i]);
        for (const auto& row : body) {
            widths[i] = std::max(widths[i], base::DisplayWidth(row[i]));
        }
    }
    // Clamped before the cast: a gap of -1 would otherwise become a huge size.
    const std::string separator(static_cast<std::size_t>(std::max(gap, 0)), ' ');
    const auto writeLine = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < columns; ++i) {
            if (i > 0) {
                line += separator;
            }
            line += padToDisplayWidth(row[i], widths[i]);
        }
        line += '\n';
        out << line;
    };
    writeLine(header);
    for (const auto& row : body) {
        writeLine(row);
    }
}

std::string firstRunes(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        // Steps over whole encoded characters: two runes of three bytes each leave `at` at 6, so
        // the cut does not fall inside one.
        at += base::DecodeRune(text.substr(at)).size;
    }
    return std::string(text.substr(0, at));
}

} // namespace dorvane::cli
