/*
 * Wraps POSIX file calls and turns their failures into error values, mostly through PathError,
 * which also tags a missing file. Descriptors sit in UniqueFd, and the writers release them to
 * close by hand because a failed close must be reported. The path-based writers share one write
 * loop; the atomic and appending ones add a stage payload on top of the original error. The path
 * functions at the end work on text, asking the system just for the home and working directories.
 */
#include "base/files.hpp"

#include "base/format.hpp"
#include "base/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dorvane::base {

namespace {

// write may take fewer bytes than asked, so the loop drops what was written from the front of
// `data` and goes on: 10 bytes with 4 written leaves 6 for the next call. Empty data succeeds
// without any call.
Status writeAll(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PathError("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::string ErrnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

Error PathError(std::string_view op, const fs::path& path, int err) {
    Error e(Sprintf("%s %s: %s", op, path.string(), ErrnoText(err)));
    // ENOENT alone earns the tag; ENOTDIR, for example, does not, so `Is<NotFound>()` stays false
    // for it.
    if (err == ENOENT) {
        return std::move(e).With(NotFound{});
    }
    return e;
}

Result<std::string> ReadFile(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return PathError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return PathError("read", path, EISDIR);
    }
    std::string data;
    // The size is just a hint for the reservation. The loop reads until read returns 0, so a file
    // that reports size 0 or grows meanwhile is still read to its end.
    if (st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PathError("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

Status WriteFile(const fs::path& path, std::string_view data, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return PathError("open", path, errno);
    }
    if (auto st = writeAll(fd.get(), data, path); !st) {
        return st;
    }
    // release gives up ownership first, so the descriptor is not closed a second time on return.
    // The close is checked because some file systems report a failed write only then.
    if (::close(fd.release()) != 0) {
        return PathError("close", path, errno);
    }
    return {};
}

namespace {

// Tags `e` with the step it failed in; the original error stays the cause, so
// its own payload (NotFound) is still found by `Is<>()`.
template <class Stage> Error atStage(Error e, Stage stage) {
    // An Error holds one payload, so calling With on `e` itself would replace its NotFound. The
    // text is copied before `e` is moved, and As looks at the outer stage first, then at the
    // cause.
    std::string text = e.message();
    return Error::WithCause(std::move(text), std::move(e)).With(stage);
}

} // namespace

// The order matters: create, set the mode, write, flush, stat, close, rename, then flush the
// directory. Until the rename `path` is untouched, so a failure has just the temporary file to
// clean up.
Status
WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
    const auto createFailed = [](Error e) -> Status {
        return atStage(std::move(e), AtomicWriteStage{AtomicWriteStage::Create});
    };
    std::string tmp = path.string() + ".tmp";
    int descriptor = -1;
    if (options.uniqueTemporary) {
        tmp += ".XXXXXX";
        // mkostemp replaces the X characters inside `tmp` itself, so later uses of `tmp` name the
        // file that was really created.
        descriptor = ::mkostemp(tmp.data(), O_CLOEXEC);
    } else {
        // A temporary file left by an earlier crash is removed rather than
        // reused: opening it would follow it if it were a symbolic link (and
        // overwrite whatever it points to) and fail if it were read-only.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            return createFailed(PathError("unlink", tmp, errno));
        }
        descriptor =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    }
    UniqueFd fd(descriptor);
    if (fd.get() < 0) {
        return createFailed(PathError(options.uniqueTemporary ? "create" : "open", tmp, errno));
    }
    // The PathError argument is built before this body runs, so errno is read before unlink can
    // change it.
    auto fail = [&](Error e, AtomicWriteStage::Step step) -> Status {
        ::unlink(tmp.c_str());
        return atStage(std::move(e), AtomicWriteStage{step});
    };
    // open(2) applies the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), options.mode) != 0) {
        return fail(PathError("chmod", tmp, errno), AtomicWriteStage::Create);
    }
    if (auto st = writeAll(fd.get(), data, tmp); !st) {
        return fail(st.error(), AtomicWriteStage::Write);
    }
    // Flush before the rename: after a crash the target holds either the old
    // or the new content, never a truncated file.
    if (::fdatasync(fd.get()) != 0) {
        return fail(PathError("sync", tmp, errno), AtomicWriteStage::Write);
    }
    // Taken after the last write, while the descriptor is still open. The rename keeps device,
    // inode, size and modification time, so the values also hold for the target.
    if (options.written != nullptr && ::fstat(fd.get(), options.written) != 0) {
        return fail(PathError("stat", tmp, errno), AtomicWriteStage::Write);
    }
    if (::close(fd.release()) != 0) {
        return fail(PathError("close", tmp, errno), AtomicWriteStage::Close);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(PathError("rename", tmp, errno), AtomicWriteStage::Rename);
    }
    // Make the rename itself durable; a failure here leaves a correct file.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) {
        ::fsync(dirFd.get());
    }
    return {};
}

Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error(ErrnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status AppendFile(const fs::path& path, std::string_view data, mode_t mode) {
    // O_APPEND makes the kernel move to the end of the file for each write, so data added by
    // another writer in between is not overwritten.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return atStage(PathError("open", path, errno), AppendStage{AppendStage::Open});
    }
    if (auto st = writeAll(fd.get(), data, path); !st) {
        return atStage(st.error(), AppendStage{AppendStage::Write});
    }
    if (::close(fd.release()) != 0) {
        return atStage(PathError("close", path, errno), AppendStage{AppendStage::Write});
    }
    return {};
}

// Recurses up to the nearest existing ancestor, then creates downwards: with just "/a" present,
// "/a/b/c" makes "/a/b" first and itself last. stat follows symbolic links, so a link to a
// directory counts as one.
Status MakeDirs(const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return PathError("mkdir", path, ENOTDIR);
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        if (auto made = MakeDirs(parent, mode); !made) {
            return made;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        const int err = errno;
        // Another process may have made the directory since the first stat, or the recursion did:
        // "a/b/" has the parent "a/b". errno is saved first because this stat can overwrite it.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return PathError("mkdir", path, err);
    }
    return {};
}

Status RemoveAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        return PathError("unlinkat", path, ec.value());
    }
    return {};
}

Status Remove(const fs::path& path) {
    if (::remove(path.c_str()) != 0) {
        return PathError("remove", path, errno);
    }
    return {};
}

Result<std::vector<DirEntry>> ListDir(const fs::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return PathError("open", path, errno);
    }
    std::vector<DirEntry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bool isDir = false;
        // Some file systems do not fill in d_type. lstat then gives the type without following a
        // link; if it fails, the entry is kept with isDir false.
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::lstat((path / std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        } else {
            isDir = d->d_type == DT_DIR;
        }
        entries.push_back({std::string(name), isDir});
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
        return PathError("readdirent", path, err);
    }
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        return a.name < b.name;
    });
    return entries;
}

namespace {

FileInfo toInfo(const struct stat& st) {
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.isRegular = S_ISREG(st.st_mode);
    // Drops the file type bits but keeps set-user-ID, set-group-ID and sticky along with the
    // permissions, so 0100644 becomes 0644.
    info.mode = st.st_mode & 07777;
    info.size = st.st_size;
    info.dev = st.st_dev;
    info.ino = st.st_ino;
    // Seconds and nanoseconds joined in one count: 5 s and 7 ns give 5000000007.
    info.mtimeNanos =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return info;
}

} // namespace

Result<FileInfo> Stat(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return PathError("stat", path, errno);
    }
    return toInfo(st);
}

Result<FileInfo> Lstat(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return PathError("lstat", path, errno);
    }
    return toInfo(st);
}

Result<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return std::string(pw->pw_dir);
    }
    return Error("$HOME is not defined");
}

// Splits at '/' and keeps a stack of the elements that remain. "a//b/../c/" pushes "a" and "b",
// ".." pops "b", "c" is pushed, and the result is "a/c". No symbolic link is looked at.
std::string CleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A kept ".." cannot be cancelled by another: "a/../../b" pops "a", pushes "..", and
            // gives "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                // A relative path keeps leading ".." elements; "/.." is "/".
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

Result<std::string> ExpandPath(std::string_view path) {
    std::string expanded(path);
    if (path.starts_with("~/")) {
        auto home = HomeDir();
        if (!home) {
            return Errorf("failed to get home directory: %w", home.error());
        }
        expanded = *home + "/" + std::string(path.substr(2));
    }
    if (!expanded.starts_with('/')) {
        std::string cwd(256, '\0');
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) {
                return Error(Sprintf("getwd: %s", ErrnoText(errno)));
            }
            cwd.resize(cwd.size() * 2);
        }
        // Cuts the NUL padding, which would otherwise stay between the directory and the appended
        // path.
        cwd.resize(std::strlen(cwd.c_str()));
        expanded = cwd + "/" + expanded;
    }
    return CleanPath(expanded);
}

} // namespace dorvane::base
