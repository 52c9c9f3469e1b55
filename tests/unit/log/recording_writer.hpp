#pragma once

#include "base/error.hpp"
#include "log/logger.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::testing {

// Keeps every write as one entry; fails every write while `failWith` is set,
// or takes only `shortBy` bytes less than it was given.
class RecordingWriter : public log::Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override {
        std::lock_guard lock(mu);
        if (failWith) {
            return base::Error(*failWith);
        }
        writes.emplace_back(data);
        return data.size() - shortBy;
    }

    std::vector<std::string> Writes() const {
        std::lock_guard lock(mu);
        return writes;
    }

    std::optional<std::string> failWith;
    std::size_t shortBy = 0;

private:
    mutable std::mutex mu;
    std::vector<std::string> writes;
};

} // namespace dorvane::testing
