#pragma once

// Builds gzip-compressed tar archives in memory for tests, with libarchive's
// writer, so that crafted entries (names with "..", links, devices, set-id
// modes, long names in every tar form) need no fixture files. Tests that use
// it link LibArchive::LibArchive.

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dorvane::testing {

struct TarMember {
    enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, BlockDevice, Fifo, Sparse };
    std::string name;
    Kind kind = Kind::File;
    std::string content;   // files only
    mode_t mode = 0644;    // permission bits, set-id and sticky bits included
    std::string link;      // symbolic and hard links only
    std::int64_t size = 0; // sparse files only: the length with the trailing hole
};

inline TarMember File(std::string name, std::string content, mode_t mode = 0644) {
    return TarMember{std::move(name), TarMember::Kind::File, std::move(content), mode, ""};
}
inline TarMember Dir(std::string name, mode_t mode = 0755) {
    return TarMember{std::move(name), TarMember::Kind::Dir, "", mode, ""};
}
inline TarMember Symlink(std::string name, std::string target) {
    return TarMember{std::move(name), TarMember::Kind::Symlink, "", 0777, std::move(target)};
}
inline TarMember Hardlink(std::string name, std::string target) {
    return TarMember{std::move(name), TarMember::Kind::Hardlink, "", 0644, std::move(target)};
}
// A character device, block device or FIFO entry.
inline TarMember Special(std::string name, TarMember::Kind kind) {
    return TarMember{std::move(name), kind, "", 0666, ""};
}

// A sparse file (PAX form) of `size` bytes: `content` at offset 0, then a hole.
inline TarMember SparseFile(std::string name, std::int64_t size, std::string content) {
    return TarMember{std::move(name), TarMember::Kind::Sparse, std::move(content), 0644, "", size};
}

enum class TarFormat { Ustar, Pax, Gnu };

namespace detail {

inline la_ssize_t appendToString(struct archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

inline void check(struct archive* a, int rc) {
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
    }
}

} // namespace detail

// The members as a .tar.gz in `format`.
inline std::string BuildTarGz(const std::vector<TarMember>& members,
                              TarFormat format = TarFormat::Pax) {
    std::string out;
    struct archive* a = archive_write_new();
    detail::check(a, archive_write_add_filter_gzip(a));
    // No time stamp in the gzip header: equal members give equal bytes.
    detail::check(a, archive_write_set_filter_option(a, "gzip", "timestamp", nullptr));
    switch (format) {
    case TarFormat::Ustar:
        detail::check(a, archive_write_set_format_ustar(a));
        break;
    case TarFormat::Pax:
        detail::check(a, archive_write_set_format_pax_restricted(a));
        break;
    case TarFormat::Gnu:
        detail::check(a, archive_write_set_format_gnutar(a));
        break;
    }
    detail::check(a, archive_write_set_bytes_in_last_block(a, 1));
    detail::check(a,
                  archive_write_open2(a, &out, nullptr, &detail::appendToString, nullptr, nullptr));
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.kind) {
        case TarMember::Kind::File:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
            break;
        case TarMember::Kind::Dir:
            archive_entry_set_filetype(e, AE_IFDIR);
            break;
        case TarMember::Kind::Symlink:
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link.c_str());
            break;
        case TarMember::Kind::Hardlink:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.link.c_str());
            break;
        case TarMember::Kind::CharDevice:
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_rdev(e, makedev(1, 3));
            break;
        case TarMember::Kind::BlockDevice:
            archive_entry_set_filetype(e, AE_IFBLK);
            archive_entry_set_rdev(e, makedev(7, 0));
            break;
        case TarMember::Kind::Fifo:
            archive_entry_set_filetype(e, AE_IFIFO);
            break;
        case TarMember::Kind::Sparse:
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.size));
            archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(m.content.size()));
            break;
        }
        detail::check(a, archive_write_header(a, e));
        // Only the data of a sparse file is written; the hole after it is not.
        if ((m.kind == TarMember::Kind::File || m.kind == TarMember::Kind::Sparse) &&
            !m.content.empty()) {
            if (archive_write_data(a, m.content.data(), m.content.size()) !=
                static_cast<la_ssize_t>(m.content.size())) {
                throw std::runtime_error("libarchive: short data write");
            }
        }
        archive_entry_free(e);
    }
    detail::check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

// `bytes` compressed as one gzip stream, for hand-made tar data.
inline std::string Gzip(const std::string& bytes) {
    std::string out;
    struct archive* a = archive_write_new();
    detail::check(a, archive_write_add_filter_gzip(a));
    detail::check(a, archive_write_set_format_raw(a));
    detail::check(a, archive_write_set_bytes_in_last_block(a, 1));
    detail::check(a,
                  archive_write_open2(a, &out, nullptr, &detail::appendToString, nullptr, nullptr));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    detail::check(a, archive_write_header(a, e));
    if (!bytes.empty()) {
        archive_write_data(a, bytes.data(), bytes.size());
    }
    archive_entry_free(e);
    detail::check(a, archive_write_close(a));
    archive_write_free(a);
    return out;
}

// One hand-made ustar header block followed by `content` padded to 512 bytes,
// for type bytes the writer does not produce (the legacy NUL type).
inline std::string RawTarEntry(const std::string& name, char type, const std::string& content) {
    std::string h(512, '\0');
    auto put = [&h](std::size_t at, std::size_t width, const std::string& text) {
        h.replace(at, std::min(width, text.size()), text.substr(0, width));
    };
    auto octal = [](std::uint64_t v, int width) {
        std::string s(static_cast<std::size_t>(width - 1), '0');
        for (int i = width - 2; i >= 0 && v != 0; --i, v >>= 3) {
            s[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 7));
        }
        return s;
    };
    put(0, 100, name);
    put(100, 8, octal(0644, 8));
    put(108, 8, octal(0, 8));
    put(116, 8, octal(0, 8));
    put(124, 12, octal(content.size(), 12));
    put(136, 12, octal(1700000000, 12));
    h[156] = type;
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) {
        sum += c;
    }
    put(148, 8, octal(sum, 7) + std::string("\0 ", 2));
    std::string out = h + content;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// The two zero blocks that end a tar archive.
inline std::string TarEnd() {
    return std::string(1024, '\0');
}

} // namespace dorvane::testing
