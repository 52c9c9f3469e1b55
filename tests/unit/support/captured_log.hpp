#pragma once

// Sends the global logger's lines to a LogRecorder while it lives, at DEBUG,
// in the given format without colours; afterwards the previous output comes
// back and the logger returns to its defaults (INFO, text).

#include "base/json.hpp"
#include "log/logger.hpp"
#include "support/log_recorder.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::testing {

class CapturedLog {
public:
    explicit CapturedLog(std::string_view format = "text")
        : previous(log::GetGlobalOutput()), recorder(std::make_shared<LogRecorder>()) {
        log::ConfigureGlobalLogger("DEBUG", format, true, false);
        log::SetGlobalOutput(recorder);
    }
    ~CapturedLog() {
        log::SetGlobalOutput(previous);
        log::ConfigureGlobalLogger("INFO", "text", true, true);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const { return recorder->Text(); }

    // The JSON lines (format "json") whose message is `message`.
    std::vector<base::Value> With(const std::string& message) const {
        std::vector<base::Value> found;
        for (auto& line : recorder->JSONLines()) {
            if (line.is_object() && line.value("msg", "") == message) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

    void Clear() { recorder->Clear(); }

private:
    std::shared_ptr<log::Writer> previous;
    std::shared_ptr<LogRecorder> recorder;
};

} // namespace dorvane::testing
