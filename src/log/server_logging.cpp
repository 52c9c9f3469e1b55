/*
 * Builds the process-wide logging output from the caller's options: level and format get defaults,
 * the file's directory is created, the global logger is configured, then a list of writers is put
 * together and installed as one output. Failures up to the directory step are returned before the
 * global logger is touched. After that the function succeeds even if the log file cannot be
 * opened, because it falls back to the console. Lines logged before SetGlobalOutput go to the old
 * output, the last one to the new.
 */
#include "base/files.hpp"
#include "log/logger.hpp"
#include "log/writers.hpp"

#include <vector>

namespace dorvane::log {

namespace {

// Only the owner may enter or list the log directory; the file mode below likewise gives only the
// owner read and write access.
constexpr mode_t kLogDirMode = 0700;
constexpr unsigned kLogFileMode = 0600;

// Empty text counts as blank too, since the search then finds no character. A level of " \t" is
// therefore treated like "" and becomes "info".
bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

} // namespace

base::Status InitServerLoggingWithOptions(std::string_view level,
                                          std::string_view format,
                                          std::string_view filePath,
                                          bool echo,
                                          bool colors,
                                          std::source_location where) {
    const std::string_view lineLevel = isBlank(level) ? std::string_view("info") : level;
    const std::string_view lineFormat = isBlank(format) ? std::string_view("text") : format;

    // Stays empty when no file is asked for; the steps below test this rather than filePath.
    std::string path;
    if (!filePath.empty()) {
        auto expanded = base::ExpandPath(filePath);
        if (!expanded) {
            return std::move(expanded).error();
        }
        path = std::move(*expanded);
        DORVANE_TRY(base::MakeDirs(base::fs::path(path).parent_path(), kLogDirMode));
    }

    ConfigureGlobalLoggerFromString(lineLevel, lineFormat, echo, colors);
    const auto logger = GetGlobalLogger();

    std::vector<std::shared_ptr<Writer>> writers;
    // The console gate goes in before the file. FanOutWriter keeps this order, so a line is
    // offered to the console before the file is tried.
    if (echo) {
        writers.push_back(std::make_shared<stderrGateWriter>());
    }

    // These lines still go to the previous output (standard error unless it
    // was replaced before): the file is not part of the output yet.
    if (!path.empty()) {
        logger->Info(
            "Opening log file", {{"path", path}, {"mode", "append|create|writeonly"}}, where);
        auto file = AppendFileWriter::Open(path, kLogFileMode);
        if (!file) {
            logger->Error(
                "Failed to open log file", {{"path", path}, {"error", file.error()}}, where);
            // Without the file the lines would go nowhere: fall back to the console.
            if (!echo) {
                writers.push_back(std::make_shared<stderrGateWriter>());
                // The gate drops its bytes while console output is off, so adding it is not
                // enough. With echo already set a gate is in the list, and a second one would
                // print each line twice.
                EnableGlobalConsoleOutput(true);
                echo = true;
            }
        } else {
            writers.push_back(std::make_shared<ansiStrippingWriter>(std::move(*file)));
            logger->Info("Log file opened successfully", {{"path", path}}, where);
        }
    }

    // Counted now because moving the list into FanOutWriter gives its contents away. Echo plus an
    // opened file gives 2.
    const auto numWriters = static_cast<std::int64_t>(writers.size());
    std::shared_ptr<Writer> output;
    if (writers.empty()) {
        // Neither echo nor a file: plain standard error without the gate, so this writer does not
        // consult the console switch.
        output = StandardError();
    } else if (writers.size() == 1) {
        output = std::move(writers.front());
    } else {
        output = std::make_shared<FanOutWriter>(std::move(writers));
    }
    SetGlobalOutput(std::move(output));

    logger->Info("Logging system initialized",
                 {{"num_writers", numWriters},
                  {"has_file", !filePath.empty()},
                  {"file_path", path},
                  {"format", lineFormat},
                  {"level", lineLevel},
                  {"echo", echo}},
                 where);
    return {};
}

} // namespace dorvane::log
