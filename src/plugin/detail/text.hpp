#pragma once

// Text helpers shared by the plugin module's files.

#include "base/unicode.hpp"

namespace dorvane::plugin::detail {

// Settings typed by hand are trimmed of Unicode spaces as well as ASCII ones.
using base::TrimSpace;

} // namespace dorvane::plugin::detail
