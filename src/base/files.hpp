#pragma once

// File-system operations with errors as values. Error texts follow the
// "<op> <path>: <reason>" form ("open /x/task.json: no such file or directory");
// a missing file or directory carries the NotFound tag.

#include "base/error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::base {

namespace fs = std::filesystem;

// An error for a failed system call on `path`, from errno value `err`.
Error PathError(std::string_view op, const fs::path& path, int err);

// The text of errno value `err` in lower case ("no such file or directory").
std::string ErrnoText(int err);

[[nodiscard]] Result<std::string> ReadFile(const fs::path& path);

// Payload on every error of WriteFileAtomic naming the step that failed:
// creating the temporary file, writing and flushing it, closing it, or renaming
// it over the target. Callers that report them differently test
// `As<AtomicWriteStage>()`.
struct AtomicWriteStage {
    enum Step { Create, Write, Close, Rename };
    Step step;
};

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // Write through a temporary name of this write's own ("<path>.tmp.XXXXXX")
    // instead of "<path>.tmp", for files that several writers may replace at
    // once without a lock between them.
    bool uniqueTemporary = false;
    // When set, receives the status of the file as it was renamed into place
    // (device, inode, size, modification time).
    struct ::stat* written = nullptr;
};

// Replaces `path` atomically and durably: writes a temporary file beside it
// with `mode`, flushes it to disk, renames it over `path` and flushes the
// directory. On failure the temporary file is removed and `path` is left as it
// was. Errors carry an AtomicWriteStage payload (and NotFound where it applies).
[[nodiscard]] Status
WriteFileAtomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options);
[[nodiscard]] inline Status
WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
    return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = mode});
}

// Creates or truncates `path` with `mode` and writes `data` (not atomic).
[[nodiscard]] Status WriteFile(const fs::path& path, std::string_view data, mode_t mode);

// Writes all of `data` to the open descriptor `fd`, retrying short writes and
// EINTR; the error is the errno text of the write that failed.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

// Payload on every error of AppendFile: opening the file or writing to it
// (the write and the close).
struct AppendStage {
    enum Step { Open, Write };
    Step step;
};

// Appends `data` with a single write, creating the file with `mode`. Errors
// carry an AppendStage payload (and NotFound where it applies).
[[nodiscard]] Status AppendFile(const fs::path& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode` less the process umask,
// as mkdir(2) applies it (existing ones are kept as they are). An existing
// non-directory is an error.
[[nodiscard]] Status MakeDirs(const fs::path& path, mode_t mode);

// Removes `path` and everything below it; a missing path is success.
[[nodiscard]] Status RemoveAll(const fs::path& path);

// Removes one file or empty directory; NotFound when it does not exist.
[[nodiscard]] Status Remove(const fs::path& path);

struct DirEntry {
    std::string name;
    bool isDir = false; // from the entry itself: a symlink to a directory is not a directory
};

// The entries of a directory in ascending byte order of their names.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const fs::path& path);

// stat(2) summary; NotFound when missing.
struct FileInfo {
    bool isDir = false;
    bool isRegular = false;
    mode_t mode = 0; // permission bits
    off_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtimeNanos = 0;
};
[[nodiscard]] Result<FileInfo> Stat(const fs::path& path);  // follows symlinks
[[nodiscard]] Result<FileInfo> Lstat(const fs::path& path); // does not

// The user's home directory (from $HOME, else the password database).
[[nodiscard]] Result<std::string> HomeDir();

// `path` made lexically clean: repeated separators, "." elements and ".."
// elements (with the element before them) removed, no trailing separator.
// ".." at the root stays at the root; an empty result is ".".
std::string CleanPath(std::string_view path);

// The absolute, cleaned form of `path`. A leading "~/" is replaced by the
// home directory ("failed to get home directory: ..." when it is unknown); a
// lone "~" or "~user" is taken literally. Relative paths are resolved against
// the current working directory.
[[nodiscard]] Result<std::string> ExpandPath(std::string_view path);

} // namespace dorvane::base
