#include "archive/extract.hpp"

#include "archive/detail/tar_stream.hpp"
#include "base/files.hpp"
#include "base/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace dorvane::archive {

namespace {

using detail::TarEntry;
using detail::TarStream;

// Lexical absolute path: joined to the current directory when relative, then
// cleaned. Symbolic links are not resolved.
base::Result<std::string> absPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return base::CleanPath(path);
    }
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return base::Error(base::Sprintf("getwd: %s", base::ErrnoText(errno)));
    }
    std::string joined = std::string(cwd) + "/" + path;
    std::free(cwd); // NOLINT(cppcoreguidelines-no-malloc)
    return base::CleanPath(joined);
}

// Whether `target` (absolute, clean) lies at or below `root` (absolute, clean).
bool within(const std::string& target, const std::string& root) {
    if (target == root) {
        return true;
    }
    if (root == "/") {
        return target.starts_with('/');
    }
    return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

base::Status writeAt(int fd, std::string_view bytes, std::int64_t offset, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(base::PathError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

// Streams the current entry's content into `fd`, block by block, never past
// `limit` bytes from the start of the file (holes included).
base::Status copyContent(TarStream& stream, int fd, const std::string& path, std::int64_t limit) {
    const auto tooLong = [limit] {
        return base::Errorf("content runs past %d bytes (server.limits.archive_entry_size)", limit);
    };
    std::int64_t end = 0;
    std::int64_t written = 0;
    for (;;) {
        auto block = stream.NextBlock();
        if (!block) {
            return std::unexpected(block.error());
        }
        if (block->end) {
            // A sparse entry may end in a hole that no block covers.
            end = std::max(end, block->offset);
            break;
        }
        // The header's size was admitted already; the data blocks are checked
        // too, so that no reading of the format can write beyond it.
        if (block->offset < 0 ||
            block->offset > limit - static_cast<std::int64_t>(block->bytes.size())) {
            return tooLong();
        }
        DORVANE_TRY(writeAt(fd, block->bytes, block->offset, path));
        written = std::max(written, block->offset + static_cast<std::int64_t>(block->bytes.size()));
        end = std::max(end, written);
    }
    if (end > limit) {
        return tooLong();
    }
    if (end > written && ::ftruncate(fd, end) != 0) {
        return std::unexpected(base::PathError("truncate", path, errno));
    }
    return {};
}

base::Status extractFile(TarStream& stream,
                         const TarEntry& entry,
                         const std::string& target,
                         std::int64_t limit) {
    if (auto made = base::MakeDirs(parentOf(target), 0755); !made) {
        return base::Errorf(
            "failed to create parent directory for %q: %w", entry.name, made.error());
    }
    // Set-id and sticky bits are dropped: a plugin must not be able to plant
    // a set-user-ID program. An existing file keeps its mode (open(2) only
    // applies the mode when it creates the file).
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, entry.mode & 0777);
    if (fd < 0) {
        return base::Errorf(
            "failed to create file %q: %w", entry.name, base::PathError("open", target, errno));
    }
    auto copied = copyContent(stream, fd, target, limit);
    // An error from closing is ignored: the content is written or the copy
    // error above says why not.
    ::close(fd);
    if (!copied) {
        return base::Errorf("failed to write file %q: %w", entry.name, copied.error());
    }
    return {};
}

base::Status extractAll(TarStream& stream, const std::string& root, const Limits& limits) {
    EntryBudget budget(limits);
    for (;;) {
        auto next = stream.Next();
        if (!next) {
            return base::Errorf("failed to read tar entry: %w", next.error());
        }
        if (!next->has_value()) {
            return {};
        }
        const TarEntry& entry = **next;

        // The name is joined below the root, so a leading "/" stays inside;
        // only ".." elements can climb out. Checked for every entry before its
        // type matters, so a link or device named ../x fails too.
        const std::string target = base::CleanPath(root + "/" + entry.name);
        if (!within(target, root)) {
            return base::Errorf("path traversal detected: %q escapes destination directory",
                                entry.name);
        }
        DORVANE_TRY(budget.Admit(entry.name, entry.type == TarEntry::Type::File ? entry.size : 0));

        switch (entry.type) {
        case TarEntry::Type::File:
            DORVANE_TRY(extractFile(stream, entry, target, limits.EntrySize));
            break;
        case TarEntry::Type::Directory:
            if (auto made = base::MakeDirs(target, 0755); !made) {
                return base::Errorf("failed to create directory %q: %w", entry.name, made.error());
            }
            break;
        case TarEntry::Type::Other:
            // Links, devices and FIFOs are never created: a link could point
            // a later entry outside the destination.
            break;
        }
    }
}

// os.Rename semantics: a directory in the way is "file exists" even when
// empty (rename(2) would silently replace an empty one); a file in the way is
// replaced; the error reads "rename <from> <to>: <reason>".
base::Status renameEntry(const std::string& from, const std::string& to) {
    struct stat toInfo {};
    if (::lstat(to.c_str(), &toInfo) == 0 && S_ISDIR(toInfo.st_mode)) {
        struct stat fromInfo {};
        int err = EEXIST;
        if (::lstat(from.c_str(), &fromInfo) != 0) {
            err = errno;
        } else if (from != to && fromInfo.st_dev == toInfo.st_dev &&
                   fromInfo.st_ino == toInfo.st_ino) {
            err = 0;
        }
        if (err != 0) {
            return std::unexpected(
                base::Error(base::Sprintf("rename %s %s: %s", from, to, base::ErrnoText(err))));
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(
            base::Error(base::Sprintf("rename %s %s: %s", from, to, base::ErrnoText(errno))));
    }
    return {};
}

// Removes the temporary directory however the operation ends.
class TempDirGuard {
public:
    explicit TempDirGuard(std::string dir) : path(std::move(dir)) {}
    ~TempDirGuard() {
        // Best effort: a leftover would only cost disk space, and the
        // operation's own outcome is what the caller needs to hear about.
        std::ignore = base::RemoveAll(path);
    }
    TempDirGuard(const TempDirGuard&) = delete;
    TempDirGuard& operator=(const TempDirGuard&) = delete;

private:
    std::string path;
};

} // namespace

base::Status ExtractTarGz(Reader& reader, const std::string& destination, const Limits& limits) {
    auto root = absPath(destination);
    if (!root) {
        return base::Errorf("failed to resolve destination directory: %w", root.error());
    }
    auto stream = TarStream::Open(reader);
    if (!stream) {
        return base::Errorf("failed to create gzip reader: %w", stream.error());
    }
    return extractAll(**stream, *root, limits);
}

base::Status
ExtractTarGzStripFirstDir(Reader& reader, const std::string& destination, const Limits& limits) {
    auto root = absPath(destination);
    if (!root) {
        return base::Errorf("failed to resolve destination directory: %w", root.error());
    }
    const std::string parent = parentOf(*root);
    if (auto made = base::MakeDirs(parent, 0755); !made) {
        return base::Errorf("failed to create parent directory %q: %w", parent, made.error());
    }

    // Beside the destination, so that the moves below stay on one file
    // system and are plain renames.
    std::string pattern = (parent == "/" ? std::string() : parent) + "/.extract-tmp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return base::Errorf("failed to create temp directory: %w",
                            base::PathError("mkdirtemp", pattern, errno));
    }
    const std::string temp = pattern;
    TempDirGuard guard(temp);

    DORVANE_TRY(ExtractTarGz(reader, temp, limits));

    auto top = base::ListDir(temp);
    if (!top) {
        return base::Errorf("failed to read temp directory: %w", top.error());
    }
    std::string source = temp;
    if (top->size() == 1 && top->front().isDir) {
        source = temp + "/" + top->front().name;
    }

    if (auto made = base::MakeDirs(*root, 0755); !made) {
        return base::Errorf("failed to create destination directory: %w", made.error());
    }
    auto entries = base::ListDir(source);
    if (!entries) {
        return base::Errorf("failed to read source directory: %w", entries.error());
    }
    for (const auto& entry : *entries) {
        const std::string from = source + "/" + entry.name;
        const std::string to = (*root == "/" ? std::string() : *root) + "/" + entry.name;
        if (auto moved = renameEntry(from, to); !moved) {
            return base::Errorf("failed to move %q to %q: %w", from, to, moved.error());
        }
    }
    return {};
}

base::Status DefaultArchiveExtractor::ExtractTarGz(Reader& reader, const std::string& destination) {
    return archive::ExtractTarGz(reader, destination, limits);
}

base::Status DefaultArchiveExtractor::ExtractTarGzStripFirstDir(Reader& reader,
                                                                const std::string& destination) {
    return archive::ExtractTarGzStripFirstDir(reader, destination, limits);
}

base::Status ExtractTarGzFromMemory(std::string_view bytes,
                                    const std::string& destination,
                                    StripFirstDir strip,
                                    const Limits& limits) {
    MemoryReader reader(bytes);
    if (strip == StripFirstDir::Yes) {
        return ExtractTarGzStripFirstDir(reader, destination, limits);
    }
    return ExtractTarGz(reader, destination, limits);
}

base::Status CheckTarGz(Reader& reader, const Limits& limits) {
    auto stream = TarStream::Open(reader);
    if (!stream) {
        return base::Errorf("failed to create gzip reader: %w", stream.error());
    }
    EntryBudget budget(limits);
    for (;;) {
        auto next = (*stream)->Next();
        if (!next) {
            return base::Errorf("failed to read tar entry: %w", next.error());
        }
        if (!next->has_value()) {
            return {};
        }
        const TarEntry& entry = **next;
        DORVANE_TRY(budget.Admit(entry.name, entry.type == TarEntry::Type::File ? entry.size : 0));
    }
}

} // namespace dorvane::archive
