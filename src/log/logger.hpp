#pragma once

// The structured logger every server-side part writes through: a constant
// message plus fields, at one of six levels, as a bracketed text line or a
// JSON object per line.
//
// Call shape:
//     log::Info("Opening log file", {{"path", path.string()}, {"mode", "append|create|writeonly"}});
//     auto logger = log::WithFields({{"task_id", id}});
//     logger->Error("Task failed", {{"error", err}});
//
// Fields only refer to the caller's values for the duration of the call, so a
// line below the logger's level costs one level comparison and nothing else.

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/value.hpp"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace dorvane::log {

// One field of a log call. The value may be text, a number, a bool, an
// any-value, an Error (logged as its message), a duration or a list of texts.
struct Field {
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(base::MakeFormatArg(v)) {}

    std::string_view key;
    base::FormatArg value;
};

using Fields = std::initializer_list<Field>;

// Where log lines go: one call per line.
class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of `data` or fails; returns the number of bytes taken.
    virtual base::Result<std::size_t> Write(std::string_view data) = 0;
};

// Standard error, unconditionally.
std::shared_ptr<Writer> StandardError();

class Logger {
public:
    virtual ~Logger() = default;

    virtual void Debug(std::string_view message,
                       Fields fields = {},
                       std::source_location where = std::source_location::current()) = 0;
    virtual void Info(std::string_view message,
                      Fields fields = {},
                      std::source_location where = std::source_location::current()) = 0;
    virtual void Warn(std::string_view message,
                      Fields fields = {},
                      std::source_location where = std::source_location::current()) = 0;
    virtual void Error(std::string_view message,
                       Fields fields = {},
                       std::source_location where = std::source_location::current()) = 0;
    // Always written; then the process exits with status 1.
    [[noreturn]] virtual void Fatal(std::string_view message,
                                    Fields fields = {},
                                    std::source_location where = std::source_location::current()) = 0;
    // Always written; then throws std::runtime_error carrying the message.
    [[noreturn]] virtual void Panic(std::string_view message,
                                    Fields fields = {},
                                    std::source_location where = std::source_location::current()) = 0;

    virtual void EnableConsoleOutput(bool on) = 0;
    virtual bool IsConsoleOutputEnabled() const = 0;
    virtual std::string GetFormat() const = 0;
    virtual std::string GetLevel() const = 0;
    virtual void SetFormat(std::string_view format) = 0;
    virtual void SetLevel(std::string_view level) = 0;
    // A new logger with these fields added (they win on equal keys) and this
    // logger's settings copied at this moment.
    virtual std::shared_ptr<Logger> WithFields(Fields fields) const = 0;
};

// Upper-cases `text`; DEBUG, INFO, WARN, ERROR, FATAL, PANIC map to
// themselves, WARNING to WARN, anything else to INFO.
std::string ParseLogLevel(std::string_view text);

// The process-wide logger (INFO, text, console on, colours on, standard error).
std::shared_ptr<Logger> GetGlobalLogger();

void Debug(std::string_view message,
           Fields fields = {},
           std::source_location where = std::source_location::current());
void Info(std::string_view message,
          Fields fields = {},
          std::source_location where = std::source_location::current());
void Warn(std::string_view message,
          Fields fields = {},
          std::source_location where = std::source_location::current());
void Error(std::string_view message,
           Fields fields = {},
           std::source_location where = std::source_location::current());
std::shared_ptr<Logger> WithFields(Fields fields);

void SetGlobalLogLevel(std::string_view level);
void SetGlobalLogFormat(std::string_view format);
void EnableGlobalConsoleOutput(bool on);
void ConfigureGlobalLogger(std::string_view level,
                           std::string_view format,
                           bool consoleOutput,
                           bool enableColors);
void ConfigureGlobalLoggerFromString(std::string_view level,
                                     std::string_view format,
                                     bool consoleOutput,
                                     bool enableColors);
void SetGlobalOutput(std::shared_ptr<Writer> writer);
std::shared_ptr<Writer> GetGlobalOutput();

// Server logging: the global logger to standard error (when `echo`) and to an
// append-only log file with colour codes stripped.
[[nodiscard]] base::Status InitServerLoggingWithOptions(std::string_view level,
                                                        std::string_view format,
                                                        std::string_view filePath,
                                                        bool echo,
                                                        bool colors);

}  // namespace dorvane::log
