#pragma once

// The writers server logging is assembled from: standard error behind the
// global console switch, a filter that strips terminal colours for the log
// file, the log file itself, and a fan-out over several of them.

#include "base/error.hpp"
#include "log/logger.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::log {

// Writes to standard error only while the global logger's console output is
// on; otherwise drops the bytes. Either way a successful call reports the
// whole length, so a fan-out in front of it carries on.
class stderrGateWriter final : public Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override;
};

// Removes terminal control sequences (ESC "[" ... final byte 0x40-0x7E) and
// passes the rest on in one write. Each buffer is handled on its own: a
// sequence split across two writes is not recognised. Reports the length it
// was given, not the shorter length passed on.
class ansiStrippingWriter final : public Writer {
public:
    explicit ansiStrippingWriter(std::shared_ptr<Writer> wrapped) : inner(std::move(wrapped)) {}
    base::Result<std::size_t> Write(std::string_view data) override;

private:
    std::shared_ptr<Writer> inner;
};

// `text` without ESC "[" control sequences; an unfinished one is dropped to
// the end, an ESC not followed by "[" is kept.
std::string StripANSI(std::string_view text);

// Passes each write to every writer in order and stops at the first one that
// fails or writes short, returning that failure.
class FanOutWriter final : public Writer {
public:
    explicit FanOutWriter(std::vector<std::shared_ptr<Writer>> writers)
        : targets(std::move(writers)) {}
    base::Result<std::size_t> Write(std::string_view data) override;

private:
    std::vector<std::shared_ptr<Writer>> targets;
};

// A file opened for appending; each Write is one write(2) (retried only for
// the rest of a partial write). The descriptor stays open for the writer's life.
class AppendFileWriter final : public Writer {
public:
    // Opens `path` write-only for appending, creating it with `mode` when missing.
    [[nodiscard]] static base::Result<std::shared_ptr<AppendFileWriter>>
    Open(const std::string& path, unsigned mode);
    ~AppendFileWriter() override;
    AppendFileWriter(const AppendFileWriter&) = delete;
    AppendFileWriter& operator=(const AppendFileWriter&) = delete;

    base::Result<std::size_t> Write(std::string_view data) override;

private:
    AppendFileWriter(int descriptor, std::string filePath)
        : fd(descriptor), path(std::move(filePath)) {}

    int fd;
    std::string path;
};

} // namespace dorvane::log
