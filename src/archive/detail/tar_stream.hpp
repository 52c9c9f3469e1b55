#pragma once

// A gzip-compressed tar archive read entry by entry, shared by extraction and
// the meta.yaml lookup. Keeps libarchive and zlib out of the public headers.
//
// The gzip layer is decoded here with zlib and libarchive only sees tar bytes:
// that way a truncated or corrupt gzip stream is always an error (libarchive's
// own gzip filter lets a stream cut before the first tar block pass as an
// empty archive), and the errors read like the gzip errors users know.

#include "archive/reader.hpp"
#include "base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvane::archive::detail {

struct TarEntry {
    enum class Type { File, Directory, Other };
    std::string name; // as stored in the archive
    Type type = Type::Other;
    mode_t mode = 0; // permission bits, set-id and sticky bits included
    std::int64_t size = 0;
};

struct DataBlock {
    std::string_view bytes;
    std::int64_t offset = 0; // where the bytes go in the file; holes are skipped
    bool end = false;        // no more data for this entry
};

class TarStream {
public:
    // Reads and checks the gzip header. The error is the cause for "failed to
    // create gzip reader: %w": "EOF" for an empty stream, "unexpected EOF" for
    // a cut header, "gzip: invalid header" for anything that is not gzip.
    [[nodiscard]] static base::Result<std::unique_ptr<TarStream>> Open(Reader& reader);

    ~TarStream();
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    // The next entry, or nullopt at the end of the archive.
    [[nodiscard]] base::Result<std::optional<TarEntry>> Next();

    // The next piece of the current entry's content.
    [[nodiscard]] base::Result<DataBlock> NextBlock();

private:
    struct Impl;
    explicit TarStream(std::unique_ptr<Impl> state);
    std::unique_ptr<Impl> impl;
};

} // namespace dorvane::archive::detail
