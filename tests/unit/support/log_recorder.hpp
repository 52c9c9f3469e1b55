#pragma once

// A log::Writer that keeps every write, for tests that check the lines a
// component logs. Thread-safe: loggers write from any thread.

#include "base/error.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::testing {

class LogRecorder : public log::Writer {
public:
    // Fails every write while `failWith` is set; otherwise keeps the write and
    // reports `shortBy` bytes fewer than it was given.
    base::Result<std::size_t> Write(std::string_view data) override {
        std::lock_guard lock(mu);
        if (failWith) {
            return base::Error(*failWith);
        }
        writes.emplace_back(data);
        return data.size() - shortBy;
    }

    // Each write as it arrived.
    std::vector<std::string> Writes() const {
        std::lock_guard lock(mu);
        return writes;
    }

    // Everything written, in order.
    std::string Text() const {
        std::lock_guard lock(mu);
        std::string text;
        for (const auto& write : writes) {
            text += write;
        }
        return text;
    }

    // Every line written, decoded from JSON; a line that is not JSON fails
    // the test and is left out.
    std::vector<base::Value> JSONLines() const {
        std::vector<base::Value> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) {
            auto value = base::json::Parse(line);
            EXPECT_TRUE(value) << "not a JSON log line: " << line;
            if (value) {
                lines.push_back(std::move(*value));
            }
        }
        return lines;
    }

    void Clear() {
        std::lock_guard lock(mu);
        writes.clear();
    }

    std::optional<std::string> failWith;
    std::size_t shortBy = 0;

private:
    mutable std::mutex mu;
    std::vector<std::string> writes;
};

} // namespace dorvane::testing
