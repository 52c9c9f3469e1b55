#pragma once

// The structured logger every server-side part writes through: a constant
// message plus fields, at one of six levels, as a bracketed text line or a
// JSON object per line.
//
// Call shape:
//     log::Info("Opening log file", {{"path", path.string()}, {"mode",
//     "append|create|writeonly"}}); auto logger = log::WithFields({{"task_id", id}});
//     logger->Error("Task failed", {{"error", err}});
//
// Fields only refer to the caller's values for the duration of the call, so a
// line below the logger's level costs one level comparison and nothing else.

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/value.hpp"

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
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

// Standard error, unconditionally. Always the same object, so a writer can be
// recognised as standard error itself by comparing pointers.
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
    [[noreturn]] virtual void
    Fatal(std::string_view message,
          Fields fields = {},
          std::source_location where = std::source_location::current()) = 0;
    // Always written; then throws std::runtime_error carrying the message.
    [[noreturn]] virtual void
    Panic(std::string_view message,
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

namespace detail {
struct StoredFields;

// A shared_ptr that is replaced and read as one value. libstdc++ 12's
// std::atomic<std::shared_ptr> guards itself with a lock bit ThreadSanitizer
// cannot see, so a plain mutex does the same job here; only the pointer copy
// runs under it, and a replaced value is released after the lock is dropped.
template <class T> class SharedSetting {
public:
    explicit SharedSetting(std::shared_ptr<T> initial = nullptr) : value(std::move(initial)) {}

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mu);
        return value;
    }
    void store(std::shared_ptr<T> next) {
        {
            std::lock_guard lock(mu);
            value.swap(next);
        }
    }

private:
    mutable std::mutex mu;
    std::shared_ptr<T> value;
};
} // namespace detail

// Level priorities: a line is written when its level's priority is at least
// the logger's. Any level text other than the six names has priority 1.
inline constexpr int kDebugPriority = 0;
inline constexpr int kInfoPriority = 1;
inline constexpr int kWarnPriority = 2;
inline constexpr int kErrorPriority = 3;
inline constexpr int kFatalPriority = 4;
inline constexpr int kPanicPriority = 5;

// The priority of a level text, compared without regard to ASCII case.
int LevelPriority(std::string_view level);

// The one implementation of Logger. Every setting is replaced atomically on
// its own, so a line is formatted with one consistent value of each even while
// another thread changes them; the fields never change after construction.
// No lock is held while a line is written.
class TarvoLogger final : public Logger {
public:
    // INFO, text, console output on, colours on, default time stamps, standard error.
    TarvoLogger();
    ~TarvoLogger() override;
    TarvoLogger(const TarvoLogger&) = delete;
    TarvoLogger& operator=(const TarvoLogger&) = delete;

    // The level check comes first and alone: a suppressed line touches neither
    // the fields nor the caller's location.
    void Debug(std::string_view message,
               Fields fields = {},
               std::source_location where = std::source_location::current()) override {
        if (kDebugPriority >= priority.load(std::memory_order_relaxed)) {
            writeLine("DEBUG", message, fields, where);
        }
    }
    void Info(std::string_view message,
              Fields fields = {},
              std::source_location where = std::source_location::current()) override {
        if (kInfoPriority >= priority.load(std::memory_order_relaxed)) {
            writeLine("INFO", message, fields, where);
        }
    }
    void Warn(std::string_view message,
              Fields fields = {},
              std::source_location where = std::source_location::current()) override {
        if (kWarnPriority >= priority.load(std::memory_order_relaxed)) {
            writeLine("WARN", message, fields, where);
        }
    }
    void Error(std::string_view message,
               Fields fields = {},
               std::source_location where = std::source_location::current()) override {
        if (kErrorPriority >= priority.load(std::memory_order_relaxed)) {
            writeLine("ERROR", message, fields, where);
        }
    }
    [[noreturn]] void Fatal(std::string_view message,
                            Fields fields = {},
                            std::source_location where = std::source_location::current()) override;
    [[noreturn]] void Panic(std::string_view message,
                            Fields fields = {},
                            std::source_location where = std::source_location::current()) override;

    void EnableConsoleOutput(bool on) override;
    bool IsConsoleOutputEnabled() const override;
    // The stored format text, "text" when none is stored.
    std::string GetFormat() const override;
    // The stored level text, "INFO" when none is stored.
    std::string GetLevel() const override;
    // Stores `format` as given ("json" selects JSON lines); blank stores "text".
    void SetFormat(std::string_view format) override;
    // Stores `level` upper-cased; blank stores "INFO".
    void SetLevel(std::string_view level) override;
    std::shared_ptr<Logger> WithFields(Fields fields) const override;

    void EnableColors(bool on);
    bool IsColorsEnabled() const;
    // Time-stamp pattern of text lines in base::FormatTime notation; a blank
    // `pattern` is ignored.
    void SetTimeFormat(std::string_view pattern);
    // Where lines go; null means standard error.
    void SetOutput(std::shared_ptr<Writer> writer);
    // The output, standard error when none was set.
    std::shared_ptr<Writer> GetOutput() const;

private:
    void writeLine(std::string_view level,
                   std::string_view message,
                   Fields fields,
                   const std::source_location& where) const;

    std::shared_ptr<const detail::StoredFields> loggerFields;
    // The level's priority, kept beside the text so the check is one load.
    std::atomic<int> priority{kInfoPriority};
    detail::SharedSetting<const std::string> level;
    detail::SharedSetting<const std::string> format;
    std::atomic<bool> consoleOutput{true};
    std::atomic<bool> enableColors{true};
    detail::SharedSetting<const std::string> timeFormat;
    detail::SharedSetting<Writer> output;
};

// A TarvoLogger with no fields, `level` stored as SetLevel does, `format` as
// SetFormat does, the two flags, default time stamps and standard error.
std::shared_ptr<TarvoLogger> NewSimpleLoggerWithConfig(std::string_view level,
                                                       std::string_view format,
                                                       bool consoleOutput,
                                                       bool enableColors);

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
// append-only log file (`filePath`, "~/" expanded; none when empty) with colour
// codes stripped. Fails only when `filePath` cannot be expanded or its
// directory cannot be created; a file that cannot be opened sends the lines to
// standard error instead and turns console output on. The lines it logs name
// the caller.
[[nodiscard]] base::Status
InitServerLoggingWithOptions(std::string_view level,
                             std::string_view format,
                             std::string_view filePath,
                             bool echo,
                             bool colors,
                             std::source_location where = std::source_location::current());

} // namespace dorvane::log
