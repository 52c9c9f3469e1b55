#include "archive/fuzz_entry.hpp"

#include "archive/extract.hpp"
#include "archive/meta_yaml.hpp"
#include "base/files.hpp"
#include "base/fuzz_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <zlib.h>

namespace dorvane::archive {

namespace {

namespace fs = std::filesystem;

using base::fuzz::Fail;

// A fresh folder for one input, removed however the check ends.
class Scratch {
public:
    Scratch() {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "dorvane-fuzz-XXXXXX").string();
        if (ec || ::mkdtemp(pattern.data()) == nullptr) {
            Fail("archive", "cannot make a scratch folder", pattern);
        }
        path = pattern;
    }
    ~Scratch() {
        if (auto removed = base::RemoveAll(path); !removed) {
            Fail("archive", "cannot remove the scratch folder", removed.error().message());
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string path;
};

// The names directly inside `dir`; Fail when it cannot be listed.
std::set<std::string> namesIn(const std::string& dir) {
    auto entries = base::ListDir(dir);
    if (!entries) {
        Fail("archive", "cannot list " + dir, entries.error().message());
    }
    std::set<std::string> names;
    for (const auto& entry : *entries) {
        names.insert(entry.name);
    }
    return names;
}

// Small limits, so that inputs of a few kilobytes reach every one of them.
const Limits kFuzzLimits{.EntrySize = 64 * 1024, .TotalSize = 256 * 1024, .Entries = 64};

// Everything at and below `top` (when it exists) is a directory or a plain
// file without set-id or sticky bits; links, devices and FIFOs never are. No
// file is longer than one entry may be, nor all of them together longer than
// an archive may unpack to, nor more files than it may hold entries (the
// parents of a deep file are made without entries of their own).
void checkWritten(const std::string& top) {
    std::int64_t total = 0;
    std::int64_t count = 0;
    const auto checkOne = [&total, &count](const fs::path& p) {
        struct stat info {};
        if (::lstat(p.c_str(), &info) != 0) {
            Fail("archive", "cannot stat a written entry", p.string());
        }
        if (S_ISDIR(info.st_mode)) {
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            Fail("archive", "an entry other than a file or directory was written", p.string());
        }
        if ((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
            Fail("archive", "a file keeps a set-id or sticky bit", p.string());
        }
        if (info.st_size > kFuzzLimits.EntrySize) {
            Fail("archive", "a file is longer than one entry may be", p.string());
        }
        total += info.st_size;
        ++count;
    };
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(top, ec))) {
        return;
    }
    checkOne(top);
    if (!fs::is_directory(fs::symlink_status(top, ec))) {
        return;
    }
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        checkOne(it->path());
    }
    if (ec) {
        Fail("archive", "cannot walk " + top, ec.message());
    }
    if (total > kFuzzLimits.TotalSize) {
        Fail("archive", "the files written are longer than an archive may unpack to", top);
    }
    if (count > kFuzzLimits.Entries) {
        Fail("archive", "more files were written than an archive may hold entries", top);
    }
}

// Mutations of compressed bytes seldom get past the gzip checksum, so input
// that is not gzip data is taken for tar data and compressed here: the
// mutations then reach the tar reader and the extraction behind it.
std::string asGzip(std::string_view input) {
    if (input.starts_with("\x1f\x8b")) {
        return std::string(input);
    }
    z_stream zs{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        Fail("archive", "cannot start gzip compression", "");
    }
    std::string out(deflateBound(&zs, input.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        Fail("archive", "gzip compression did not finish", "");
    }
    return out;
}

void checkArchive(std::string_view input) {
    const std::string bytes = asGzip(input);
    MemoryReader reader(bytes);
    if (auto meta = FindMetaYAML(reader, kFuzzLimits); meta && meta->size() > kMaxMetaYAMLSize) {
        Fail("archive", "meta.yaml read beyond its limit", std::to_string(meta->size()));
    }
    MemoryReader checkReader(bytes);
    const bool passesCheck = CheckTarGz(checkReader, kFuzzLimits).has_value();

    Scratch scratch;
    const std::string root = scratch.path + "/root";
    if (auto made = base::MakeDirs(root, 0700); !made) {
        Fail("archive", "cannot make the extraction root", made.error().message());
    }
    // Errors are expected for most inputs; only where the bytes went matters.
    const bool extracted =
        ExtractTarGzFromMemory(bytes, root + "/dest", StripFirstDir::No, kFuzzLimits).has_value();
    std::ignore = ExtractTarGzFromMemory(bytes, root + "/strip", StripFirstDir::Yes, kFuzzLimits);
    // The install-time check applies the limits as extraction does: what
    // extracts must pass it.
    if (extracted && !passesCheck) {
        Fail("archive", "an archive that extracts is refused by the install check", "");
    }

    if (namesIn(scratch.path) != std::set<std::string>{"root"}) {
        Fail("archive", "an entry landed beside the extraction root", scratch.path);
    }
    for (const auto& name : namesIn(root)) {
        if (name != "dest" && name != "strip") {
            Fail("archive", "an entry landed outside its destination", root + "/" + name);
        }
    }
    checkWritten(root + "/dest");
    checkWritten(root + "/strip");
}

} // namespace

int FuzzExtract(const std::uint8_t* data, std::size_t size) noexcept {
    return base::fuzz::Run("archive", data, size, checkArchive);
}

} // namespace dorvane::archive
