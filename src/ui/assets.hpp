#pragma once

// The web console's files, compiled into the binary from src/ui/assets.

#include <span>
#include <string_view>

namespace dorvane::ui {

struct EmbeddedFile {
    std::string_view Path; // relative to the console's root: "index.html", "js/app.js"
    std::string_view Body;
};

// Every file of the console, sorted by path.
std::span<const EmbeddedFile> Assets();

} // namespace dorvane::ui
