#pragma once

// Text helpers shared by the plugin module's files.

#include "base/unicode.hpp"

#include <string_view>

namespace dorvane::plugin::detail {

// `text` without leading and trailing white space (Unicode spaces included),
// the trimming users expect from settings typed by hand.
inline std::string_view TrimSpace(std::string_view text) {
    while (!text.empty()) {
        auto r = base::DecodeRune(text);
        if (!base::IsSpace(r.rune)) {
            break;
        }
        text.remove_prefix(r.size);
    }
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4) {
            --start;
        }
        auto r = base::DecodeRune(text.substr(start));
        if (r.size != text.size() - start || !base::IsSpace(r.rune)) {
            break;
        }
        text.remove_suffix(r.size);
    }
    return text;
}

} // namespace dorvane::plugin::detail
