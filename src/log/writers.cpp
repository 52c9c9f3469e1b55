/*
 * Implements the byte sinks behind the logger. Standard error and the log file both end in
 * writeAll, which loops until the kernel has taken the whole buffer; the gate, the colour filter
 * and the fan-out wrap other writers. They share one convention: success means reporting the full
 * length of the data passed in, which FanOutWriter checks after each target. The gate reads the
 * global logger's console switch on each write, so a change takes effect without rebuilding the
 * chain.
 */
#include "log/writers.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dorvane::log {

namespace {

constexpr char kEsc = '\x1b';

// Writes all of `data` to `fd`: one write(2) unless the kernel takes less.
base::Result<std::size_t> writeAll(int fd, std::string_view data, const char* name) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // A signal arrived before any byte was taken, so `done` is still right and the same
            // range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return base::PathError("write", name, errno);
        }
        // After a partial write the next round starts at the first unwritten byte: 60 of 100 taken
        // leaves 40 to send from offset 60.
        done += static_cast<std::size_t>(n);
    }
    return done;
}

class standardErrorWriter final : public Writer {
public:
    base::Result<std::size_t> Write(std::string_view data) override {
        return writeAll(STDERR_FILENO, data, "/dev/stderr");
    }
};

} // namespace

std::shared_ptr<Writer> StandardError() {
    // Never destroyed: threads may still log while static objects are torn down.
    static const auto* writer =
        new std::shared_ptr<Writer>(std::make_shared<standardErrorWriter>());
    return *writer;
}

base::Result<std::size_t> stderrGateWriter::Write(std::string_view data) {
    if (!GetGlobalLogger()->IsConsoleOutputEnabled()) {
        return data.size();
    }
    auto written = StandardError()->Write(data);
    if (!written) {
        return written;
    }
    if (*written < data.size()) {
        return base::Error("short write");
    }
    return data.size();
}

std::string StripANSI(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // An ESC as the very last byte has no successor to look at and is kept as ordinary text.
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            // Parameter bytes such as digits and ";" lie below 0x40, so they are skipped until the
            // final byte. In ESC "[31mred" the loop passes "3" and "1", stops at "m" (0x6D), and
            // "red" is copied.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) {
                ++i;
            }
            ++i; // the final byte, or past the end of an unfinished sequence
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

base::Result<std::size_t> ansiStrippingWriter::Write(std::string_view data) {
    if (!inner) {
        return data.size();
    }
    // Most lines carry no colour at all: hand them on without a copy.
    auto written = data.find(kEsc) == std::string_view::npos ? inner->Write(data)
                                                             : inner->Write(StripANSI(data));
    if (!written) {
        return std::move(written).error();
    }
    // Reporting the stripped length would look like a short write to FanOutWriter. "red" wrapped
    // in ESC "[31m" and ESC "[0m" is 12 bytes: 3 are passed on, 12 are reported.
    return data.size();
}

base::Result<std::size_t> FanOutWriter::Write(std::string_view data) {
    // Targets before a failing one have already received the data; nothing is taken back. With no
    // targets the write succeeds.
    for (const auto& target : targets) {
        auto written = target->Write(data);
        if (!written) {
            return written;
        }
        if (*written != data.size()) {
            return base::Error("short write");
        }
    }
    return data.size();
}

base::Result<std::shared_ptr<AppendFileWriter>> AppendFileWriter::Open(const std::string& path,
                                                                       unsigned mode) {
    // O_APPEND makes the kernel place each write at the current end of the file, and O_CLOEXEC
    // keeps the descriptor out of programs started with exec. The mode matters only when the file
    // is created, and the umask still applies.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return base::PathError("open", path, errno);
    }
    // The constructor is private, so std::make_shared cannot reach it. From here the object owns
    // the descriptor and closes it in its destructor.
    return std::shared_ptr<AppendFileWriter>(new AppendFileWriter(fd, path));
}

AppendFileWriter::~AppendFileWriter() {
    ::close(fd);
}

base::Result<std::size_t> AppendFileWriter::Write(std::string_view data) {
    return writeAll(fd, data, path.c_str());
}

} // namespace dorvane::log
