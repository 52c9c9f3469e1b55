#pragma once

// Sets (or, with std::nullopt, removes) an environment variable for one test
// and restores what was there before when it goes out of scope.

#include <cstdlib>
#include <optional>
#include <string>

namespace dorvane::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* key, const std::optional<std::string>& value) : name(key) {
        if (const char* old = std::getenv(key)) {
            saved = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(saved); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    const char* name;
    std::optional<std::string> saved;
};

} // namespace dorvane::testing
