/*
 * Looks up a scenario through the virtual FindScenario and prints its notices unchanged before
 * returning it; a failed lookup prints nothing.
 */
#include "storage/storage.hpp"

#include <iostream>

namespace dorvane::storage {

base::Result<models::Scenario> Storage::GetScenario(const std::string& identifier) const {
    auto found = FindScenario(identifier);
    if (!found) {
        return found.error();
    }
    for (const auto& notice : found->Notices) {
        std::cout << notice << std::flush;
    }
    return std::move(found->Scenario);
}

} // namespace dorvane::storage
