#pragma once

// Unpacking plugin archives: gzip-compressed tar archives (ustar, PAX and GNU
// forms, long names included) read from any byte stream.
//
// Every entry name is confined to the destination before its type is even
// looked at; only regular files and directories are written, every other
// entry (symbolic and hard links, devices, FIFOs) is skipped. Entries are
// streamed to disk block by block: neither an entry nor the archive is ever
// held in memory whole.
//
// Every operation stops at the first entry beyond `limits` (see limits.hpp):
// too many entries, a file declaring more bytes than one entry may hold, or
// files declaring more bytes in all than the archive may unpack to.

#include "archive/limits.hpp"
#include "archive/reader.hpp"
#include "base/error.hpp"

#include <string>
#include <string_view>

namespace dorvane::archive {

// Unpacks every entry of the archive below `destination` (relative to the
// current directory or absolute). The destination is not created up front:
// the first file's parent or the first directory entry brings it into being.
// Files get the entry's permission bits masked to 0777, then the umask;
// modification times, owners and extended attributes are not applied. What
// was written before an error stays.
[[nodiscard]] base::Status
ExtractTarGz(Reader& reader, const std::string& destination, const Limits& limits = {});

// Unpacks into a temporary directory beside `destination`, then moves the
// contents of the archive's single top-level directory (or, when there is not
// exactly one top-level entry that is a directory, all top-level entries)
// into `destination`, which it creates. An entry already present in the
// destination is replaced when it is a file; a directory there makes the move
// fail with "file exists" (nothing is merged). The temporary directory is
// removed on every way out.
[[nodiscard]] base::Status ExtractTarGzStripFirstDir(Reader& reader,
                                                     const std::string& destination,
                                                     const Limits& limits = {});

// Reads every entry header of the archive (inflating what it must skip) and
// applies `limits` as an extraction would, writing nothing: a plugin archive
// is checked this way before it is installed.
[[nodiscard]] base::Status CheckTarGz(Reader& reader, const Limits& limits);

// The operations above behind an interface, so a test double can stand in.
class ArchiveExtractor {
public:
    virtual ~ArchiveExtractor() = default;
    [[nodiscard]] virtual base::Status ExtractTarGz(Reader& reader,
                                                    const std::string& destination) = 0;
    [[nodiscard]] virtual base::Status
    ExtractTarGzStripFirstDir(Reader& reader, const std::string& destination) = 0;
};

// Forwards to the free functions with the limits it was made with.
class DefaultArchiveExtractor : public ArchiveExtractor {
public:
    explicit DefaultArchiveExtractor(const Limits& archiveLimits = {}) : limits(archiveLimits) {}
    const Limits& ArchiveLimits() const { return limits; }

    [[nodiscard]] base::Status ExtractTarGz(Reader& reader,
                                            const std::string& destination) override;
    [[nodiscard]] base::Status ExtractTarGzStripFirstDir(Reader& reader,
                                                         const std::string& destination) override;

private:
    Limits limits;
};

enum class StripFirstDir { No, Yes };

// Unpacks an archive held in memory: the entry point for tests and fuzzing.
[[nodiscard]] base::Status ExtractTarGzFromMemory(std::string_view bytes,
                                                  const std::string& destination,
                                                  StripFirstDir strip = StripFirstDir::No,
                                                  const Limits& limits = {});

} // namespace dorvane::archive
