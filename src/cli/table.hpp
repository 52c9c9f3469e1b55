#pragma once

// Tables whose columns line up on a terminal even when cells hold Chinese,
// Japanese or Korean text: widths are display widths (a wide character takes
// two columns), not bytes or characters.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::cli {

// `text` followed by as many spaces as it falls short of `width` columns.
std::string padToDisplayWidth(std::string_view text, std::size_t width);

// Writes the header line and the rows, each cell with its controls written
// out (base::EscapeControls, one line) and padded to its column's widest cell and the cells joined
// by `gap` spaces (negative: none). The header count fixes the columns: extra cells are ignored,
// missing ones are empty. The last column is padded too. Nothing is written without headers.
void writeDisplayWidthTable(std::ostream& out,
                            const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows,
                            int gap);

// The first `count` characters (code points) of `text`.
std::string firstRunes(std::string_view text, std::size_t count);

} // namespace dorvane::cli
