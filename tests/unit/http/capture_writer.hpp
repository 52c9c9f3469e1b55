#pragma once

// A log writer that keeps what it is given, for tests that read log lines.

#include "log/logger.hpp"

#include <mutex>
#include <string>

namespace dorvane::testing {

class CaptureWriter final : public log::Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override {
        std::lock_guard lock(mu);
        text.append(data);
        return data.size();
    }
    std::string Text() const {
        std::lock_guard lock(mu);
        return text;
    }

private:
    mutable std::mutex mu;
    std::string text;
};

// Sends the global logger's lines to a CaptureWriter (text form, no colours)
// for the life of this object.
class CapturedLog {
public:
    CapturedLog() : previous(log::GetGlobalOutput()), writer(std::make_shared<CaptureWriter>()) {
        log::ConfigureGlobalLogger("debug", "text", true, false);
        log::SetGlobalOutput(writer);
    }
    ~CapturedLog() { log::SetGlobalOutput(previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const { return writer->Text(); }

private:
    std::shared_ptr<log::Writer> previous;
    std::shared_ptr<CaptureWriter> writer;
};

} // namespace dorvane::testing
