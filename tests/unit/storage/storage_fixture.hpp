#pragma once

// A FileStorage over a fresh base directory, with the server log captured as
// JSON lines, so tests can check the lines a storage operation logs.

#include "base/files.hpp"
#include "log/logger.hpp"
#include "storage/file_storage.hpp"
#include "support/capture_stdout.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

// Permission bits of `path`, 0 when it cannot be examined.
inline unsigned ModeOf(const std::filesystem::path& path) {
    auto info = base::Stat(path);
    return info ? info->mode : 0;
}

using dorvane::testing::CaptureStdout;
using dorvane::testing::LogRecorder;

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousOutput = log::GetGlobalOutput();
        log::SetGlobalOutput(recorder);
        log::SetGlobalLogFormat("json");
        log::SetGlobalLogLevel("DEBUG");
        auto made = NewFileStorage(baseDir.string());
        ASSERT_TRUE(made) << made.error().message();
        storage = std::move(*made);
        recorder->Clear();
    }

    void TearDown() override {
        log::SetGlobalOutput(previousOutput);
        log::SetGlobalLogFormat("text");
        log::SetGlobalLogLevel("INFO");
    }

    // The logged lines with message `msg`.
    std::vector<base::Value> Logged(std::string_view msg) const {
        std::vector<base::Value> found;
        for (auto& line : recorder->JSONLines()) {
            if (line.value("msg", "") == msg) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

    // The messages of all logged lines, in order.
    std::vector<std::string> LoggedMessages() const {
        std::vector<std::string> messages;
        for (const auto& line : recorder->JSONLines()) {
            messages.push_back(line.value("msg", ""));
        }
        return messages;
    }

    dorvane::testing::TempDir dir;
    const std::filesystem::path baseDir = dir / "base";
    std::shared_ptr<LogRecorder> recorder = std::make_shared<LogRecorder>();
    std::unique_ptr<FileStorage> storage;

private:
    std::shared_ptr<log::Writer> previousOutput;
};

} // namespace dorvane::storage
