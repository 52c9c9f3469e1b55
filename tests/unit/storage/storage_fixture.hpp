#pragma once

// A FileStorage over a fresh base directory, with the server log captured as
// JSON lines and standard output capturable, so tests can check the lines a
// storage operation logs or prints.

#include "base/files.hpp"
#include "base/json.hpp"
#include "log/logger.hpp"
#include "storage/file_storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::storage {

// Permission bits of `path`, 0 when it cannot be examined.
inline unsigned ModeOf(const std::filesystem::path& path) {
    auto info = base::Stat(path);
    return info ? info->mode : 0;
}

class LogRecorder final : public log::Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override {
        std::lock_guard lock(mu);
        text.append(data);
        return data.size();
    }

    // Every recorded line, decoded.
    std::vector<base::Value> Lines() const {
        std::lock_guard lock(mu);
        std::vector<base::Value> lines;
        std::istringstream in(text);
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
        text.clear();
    }

private:
    mutable std::mutex mu;
    std::string text;
};

// Redirects std::cout into a buffer for its lifetime.
class CaptureStdout {
public:
    CaptureStdout() : saved(std::cout.rdbuf(buffer.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(saved); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string Text() const { return buffer.str(); }

private:
    std::ostringstream buffer;
    std::streambuf* saved;
};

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
        for (auto& line : recorder->Lines()) {
            if (line.value("msg", "") == msg) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

    // The messages of all logged lines, in order.
    std::vector<std::string> LoggedMessages() const {
        std::vector<std::string> messages;
        for (const auto& line : recorder->Lines()) {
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
