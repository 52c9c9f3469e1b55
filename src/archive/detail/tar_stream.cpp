#include "archive/detail/tar_stream.hpp"

#include "base/format.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <zlib.h>

namespace dorvane::archive::detail {

namespace {

constexpr std::size_t kGzipHeaderSize = 10;
constexpr std::size_t kInputSize = 64 * 1024;
constexpr std::size_t kOutputSize = 128 * 1024;

// libarchive's messages start with a capital; ours chain in lower case.
std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

} // namespace

struct TarStream::Impl {
    explicit Impl(Reader& source) : reader(source) {}
    ~Impl() {
        if (handle != nullptr) {
            archive_read_free(handle);
        }
        if (zlibReady) {
            inflateEnd(&zs);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    base::Result<std::size_t> inflateSome();
    base::Status open();
    base::Error lastError() const;
    static la_ssize_t readCallback(struct archive* a, void* client, const void** out);

    Reader& reader;
    std::string header; // the gzip header, fed to zlib before the rest
    z_stream zs{};
    bool zlibReady = false;
    bool inputEnded = false;
    bool memberStart = false; // a gzip member ended; another may follow
    bool streamEnded = false;
    std::uint64_t consumed = 0;
    std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(kInputSize);
    std::unique_ptr<char[]> output = std::make_unique_for_overwrite<char[]>(kOutputSize);
    std::optional<base::Error> streamError;
    struct archive* handle = nullptr;
    bool opened = false;
};

// Decompresses the next bytes into `output`; 0 at the end of the last gzip
// member. Concatenated members are read as one stream, as gzip(1) does.
base::Result<std::size_t> TarStream::Impl::inflateSome() {
    zs.next_out = reinterpret_cast<Bytef*>(output.get());
    zs.avail_out = static_cast<uInt>(kOutputSize);
    while (zs.avail_out == kOutputSize && !streamEnded) {
        if (zs.avail_in == 0 && !inputEnded) {
            auto n = reader.Read(std::span<char>(input.get(), kInputSize));
            if (!n) {
                return n.error();
            }
            inputEnded = *n == 0;
            zs.next_in = reinterpret_cast<Bytef*>(input.get());
            zs.avail_in = static_cast<uInt>(*n);
        }
        if (memberStart) {
            if (zs.avail_in == 0) {
                streamEnded = true;
                break;
            }
            memberStart = false;
        }
        const uInt before = zs.avail_in;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        consumed += before - zs.avail_in;
        switch (rc) {
        case Z_OK:
            break;
        case Z_STREAM_END:
            inflateReset(&zs);
            memberStart = true;
            break;
        case Z_BUF_ERROR:
            if (zs.avail_in == 0 && inputEnded) {
                return base::Error("unexpected EOF");
            }
            break;
        case Z_DATA_ERROR: {
            const std::string_view msg = zs.msg != nullptr ? zs.msg : "";
            if (msg.find("header") != std::string_view::npos ||
                msg.find("compression method") != std::string_view::npos) {
                return base::Error("gzip: invalid header");
            }
            if (msg.find("check") != std::string_view::npos) {
                return base::Error("gzip: invalid checksum");
            }
            return base::Error(base::Sprintf("flate: corrupt input before offset %d", consumed));
        }
        case Z_MEM_ERROR:
            return base::Error("gzip: out of memory");
        default:
            return base::Error(base::Sprintf("gzip: zlib error %d", rc));
        }
    }
    return kOutputSize - zs.avail_out;
}

la_ssize_t TarStream::Impl::readCallback(struct archive* a, void* client, const void** out) {
    auto* self = static_cast<Impl*>(client);
    auto n = self->inflateSome();
    if (!n) {
        self->streamError = n.error();
        archive_set_error(a, EIO, "%s", n.error().message().c_str());
        return -1;
    }
    *out = self->output.get();
    return static_cast<la_ssize_t>(*n);
}

base::Status TarStream::Impl::open() {
    handle = archive_read_new();
    if (handle == nullptr) {
        return std::unexpected(base::Error("failed to allocate archive reader"));
    }
    // No filter: libarchive sees plain tar bytes. "empty" lets a gzip stream
    // that holds nothing count as an empty archive; a stream error that made
    // it look empty is caught by the callers through `streamError`.
    if (archive_read_support_format_tar(handle) != ARCHIVE_OK ||
        archive_read_support_format_empty(handle) != ARCHIVE_OK ||
        archive_read_set_read_callback(handle, &Impl::readCallback) != ARCHIVE_OK ||
        archive_read_set_callback_data(handle, this) != ARCHIVE_OK ||
        archive_read_open1(handle) != ARCHIVE_OK) {
        return std::unexpected(lastError());
    }
    return {};
}

base::Error TarStream::Impl::lastError() const {
    if (streamError) {
        return *streamError;
    }
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    return base::Error(lowerFirst(text != nullptr ? text : "unknown archive error"));
}

TarStream::TarStream(std::unique_ptr<Impl> state) : impl(std::move(state)) {}

TarStream::~TarStream() = default;

base::Result<std::unique_ptr<TarStream>> TarStream::Open(Reader& reader) {
    auto impl = std::make_unique<Impl>(reader);

    // The fixed part of the header is checked before anything else, so that a
    // stream that is not gzip fails here and not as an unreadable tar.
    std::string& header = impl->header;
    header.resize(kGzipHeaderSize);
    std::size_t got = 0;
    while (got < kGzipHeaderSize) {
        auto n = reader.Read(std::span<char>(header.data() + got, kGzipHeaderSize - got));
        if (!n) {
            return n.error();
        }
        if (*n == 0) {
            break;
        }
        got += *n;
    }
    header.resize(got);
    if (got == 0) {
        return base::Error("EOF");
    }
    if (got < kGzipHeaderSize) {
        return base::Error("unexpected EOF");
    }
    if (static_cast<unsigned char>(header[0]) != 0x1f ||
        static_cast<unsigned char>(header[1]) != 0x8b || header[2] != Z_DEFLATED) {
        return base::Error("gzip: invalid header");
    }

    // 16 + MAX_WBITS: gzip wrapping only, with its CRC and length checks.
    if (inflateInit2(&impl->zs, 16 + MAX_WBITS) != Z_OK) {
        return base::Error("gzip: out of memory");
    }
    impl->zlibReady = true;
    impl->zs.next_in = reinterpret_cast<Bytef*>(header.data());
    impl->zs.avail_in = static_cast<uInt>(header.size());
    return std::unique_ptr<TarStream>(new TarStream(std::move(impl)));
}

base::Result<std::optional<TarEntry>> TarStream::Next() {
    // Opening reads ahead to recognise the format, so its failures are
    // failures to read the first entry.
    if (!impl->opened) {
        impl->opened = true;
        DORVANE_TRY(impl->open());
    }
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(impl->handle, &e);
    if (impl->streamError) {
        return *impl->streamError;
    }
    if (rc == ARCHIVE_EOF) {
        return std::optional<TarEntry>();
    }
    // A warning still comes with a usable entry (a name that could not be
    // converted to the locale's character set keeps its raw bytes). A damaged
    // header (ARCHIVE_RETRY) is an error: skipping ahead to the next valid
    // header would drop entries silently.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return impl->lastError();
    }
    TarEntry entry;
    if (const char* name = archive_entry_pathname(e)) {
        entry.name = name;
    } else if (const char* utf8 = archive_entry_pathname_utf8(e)) {
        entry.name = utf8;
    }
    entry.mode = archive_entry_perm(e);
    entry.size = archive_entry_size(e);
    // libarchive reports a hard link as a regular file with a link target.
    if (archive_entry_hardlink(e) != nullptr) {
        entry.type = TarEntry::Type::Other;
    } else if (archive_entry_filetype(e) == AE_IFREG) {
        entry.type = TarEntry::Type::File;
    } else if (archive_entry_filetype(e) == AE_IFDIR) {
        entry.type = TarEntry::Type::Directory;
    }
    return std::optional<TarEntry>(std::move(entry));
}

base::Result<DataBlock> TarStream::NextBlock() {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(impl->handle, &data, &size, &offset);
    if (impl->streamError) {
        return *impl->streamError;
    }
    if (rc == ARCHIVE_EOF) {
        return DataBlock{.bytes = {}, .offset = offset, .end = true};
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return impl->lastError();
    }
    return DataBlock{.bytes = std::string_view(static_cast<const char*>(data), size),
                     .offset = offset,
                     .end = false};
}

} // namespace dorvane::archive::detail
