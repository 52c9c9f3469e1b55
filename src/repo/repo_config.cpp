/*
 * Converts the repository list between its text form and a RepoConfig, and moves that text to and
 * from disk. ParseRepoConfig reads the whole file into memory and leaves its meaning to
 * ParseRepoConfigText, which drops what it cannot use instead of failing. SaveRepoConfig goes the
 * other way, through FormatRepoConfig and an atomic write. Formatting does not check values, so
 * CheckSourceText has to pass before a source is put in a list that will be saved.
 */
#include "repo/repo_config.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace dorvane::repo {

namespace {

// A line and its terminator must fit in this many bytes.
constexpr std::size_t kMaxLineBytes = 65536;

// Expects key and value already trimmed. A key repeated within a section overwrites the earlier
// value, so the last line wins, and a flag with another text than "1", such as "yes" or "true",
// turns off.
void applyKey(RepoSource& source, std::string_view key, std::string_view value) {
    if (key == "name") {
        source.Name = value;
    } else if (key == "baseurl") {
        if (value.ends_with('/')) {
            value.remove_suffix(1);
        }
        source.BaseURL = value;
    } else if (key == "enabled") {
        source.Enabled = value == "1";
    } else if (key == "gpgcheck") {
        source.GPGCheck = value == "1";
    } else if (key == "gpgkey") {
        source.GPGKey = value;
    }
}

// The size test keeps a lone "[" or "]" from passing and makes the caller's substr(1, size - 2)
// valid. "[]" passes and gives an empty ID.
bool isSection(std::string_view line) {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// Why `value` cannot be stored, or empty: a control character (C0, DEL or
// C1), bytes that are not UTF-8, more than `maxBytes` bytes or `maxChars`
// characters (zero: no such limit).
std::string unstorable(std::string_view value, std::size_t maxBytes, std::size_t maxChars) {
    if (maxBytes > 0 && value.size() > maxBytes) {
        return base::Sprintf("longer than %d bytes", maxBytes);
    }
    // More bytes than that many characters can take: too long, unread.
    if (maxChars > 0 && value.size() > maxChars * 4) {
        return base::Sprintf("longer than %d characters", maxChars);
    }
    // Characters and bytes advance separately: a two-byte letter adds one to chars and two to i.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < value.size(); ++chars) {
        const auto [rune, size] = base::DecodeRune(value.substr(i));
        // A size of 1 marks a failed decode. A genuine U+FFFD in the text takes three bytes in
        // UTF-8 and is accepted.
        if (rune == base::kRuneError && size == 1) {
            return "not valid UTF-8";
        }
        if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
            return "control characters are not allowed";
        }
        i += size;
    }
    // Catches what the byte test above lets through: with a limit of 128, 513 bytes are refused
    // unread, but 200 ASCII letters have to be counted to be found too long.
    if (maxChars > 0 && chars > maxChars) {
        return base::Sprintf("longer than %d characters", maxChars);
    }
    return {};
}

} // namespace

base::Status CheckSourceText(const RepoSource& source) {
    const struct {
        std::string_view field;
        std::string_view value;
        std::size_t maxBytes;
        std::size_t maxChars;
    } fields[] = {
        {"ID", source.ID, kMaxSourceIDBytes, 0},
        {"name", source.Name, 0, kMaxSourceNameChars},
        {"baseurl", source.BaseURL, kMaxBaseURLBytes, 0},
        {"gpgkey", source.GPGKey, kMaxGPGKeyBytes, 0},
    };
    // Fields are checked in table order and the first failure is returned, so a source with
    // several bad values reports just one.
    for (const auto& f : fields) {
        if (auto why = unstorable(f.value, f.maxBytes, f.maxChars); !why.empty()) {
            return base::Errorf("invalid repo %s: %s", f.field, why);
        }
    }
    return {};
}

// Takes one word off the front of gpgkey per pass. A single bad word fails the whole value, and
// the paths collected before it are dropped. The files themselves are not touched here.
base::Result<std::vector<std::filesystem::path>> KeyFilePaths(std::string_view gpgkey) {
    constexpr std::string_view kScheme = "file://";
    std::vector<std::filesystem::path> paths;
    while (true) {
        const std::size_t start = gpgkey.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos) {
            break;
        }
        gpgkey.remove_prefix(start);
        // The last word has no blank after it, so the search gives npos; min turns that into the
        // remaining length and the cut takes the rest.
        const std::size_t end = std::min(gpgkey.find_first_of(" \t\r\n\f\v"), gpgkey.size());
        const std::string_view location = gpgkey.substr(0, end);
        gpgkey.remove_prefix(end);
        if (!location.starts_with(kScheme) || !location.substr(kScheme.size()).starts_with('/')) {
            return base::Errorf(
                "invalid repo gpgkey: %q is not a file:// URL with an absolute path", location);
        }
        paths.emplace_back(location.substr(kScheme.size()));
    }
    return paths;
}

std::vector<RepoSource> RepoConfig::GetEnabledSources() const {
    std::vector<RepoSource> enabled;
    for (const auto& source : Sources) {
        if (source.Enabled) {
            enabled.push_back(source);
        }
    }
    return enabled;
}

// The open section collects in current, and inSection tells whether there is one. It joins the
// list when the next section line or the end of the text closes it, so each place that opens a
// section must first push the one before.
base::Result<RepoConfig> ParseRepoConfigText(std::string_view text) {
    RepoConfig config;
    RepoSource current;
    bool inSection = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Measured before trimming and without the newline: 65535 bytes still pass the limit
        // below, 65536 do not, even if most of them are blanks.
        const std::size_t lineBytes = end == std::string_view::npos ? text.size() : end;
        std::string_view line = base::TrimSpace(text.substr(0, lineBytes));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The terminator counts; an unterminated last line is held to the same limit.
        if (lineBytes + 1 > kMaxLineBytes) {
            if (isSection(line)) {
                if (inSection) {
                    config.Sources.push_back(std::move(current));
                }
                // Starting from a fresh source keeps values of the closed section from leaking
                // into the next one.
                current = RepoSource{};
                inSection = false; // its keys are ignored like those before any section
            }
            continue;
        }

        // Comments are recognised at the start of a line only; in "name=a # b" the whole "a # b"
        // is the name.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        // Tested before the split at "=", so "[a=b]" opens a section with the ID "a=b".
        if (isSection(line)) {
            if (inSection) {
                config.Sources.push_back(std::move(current));
            }
            current = RepoSource{};
            current.ID = base::TrimSpace(line.substr(1, line.size() - 2));
            inSection = true;
            continue;
        }
        if (!inSection) {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        applyKey(
            current, base::TrimSpace(line.substr(0, eq)), base::TrimSpace(line.substr(eq + 1)));
    }
    // No section line follows the last section, so it is added here.
    if (inSection) {
        config.Sources.push_back(std::move(current));
    }
    return config;
}

base::Result<RepoConfig> ParseRepoConfig(const std::filesystem::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return base::Errorf("failed to open repo config: %w", base::PathError("open", path, errno));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any data was read; the call is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return base::Errorf("failed to read repo config: %w",
                                base::PathError("read", path, errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    auto config = ParseRepoConfigText(text);
    if (!config) {
        return base::Errorf("failed to read repo config: %w", config.error());
    }
    return config;
}

// Values are written without quoting or escaping, so a newline inside one would start a line of
// its own. Comments and unknown keys of a parsed file are not part of RepoConfig, and saving it
// again loses them.
std::string FormatRepoConfig(const RepoConfig& config) {
    std::string out;
    for (std::size_t i = 0; i < config.Sources.size(); ++i) {
        const auto& s = config.Sources[i];
        if (i > 0) {
            out += '\n';
        }
        out += base::Sprintf("[%s]\nname=%s\nbaseurl=%s\nenabled=%s\n",
                             s.ID,
                             s.Name,
                             s.BaseURL,
                             s.Enabled ? "1" : "0");
        // Only signed sources (or ones with a key kept for later) get these
        // lines, so an unsigned list keeps its bytes.
        if (s.GPGCheck || !s.GPGKey.empty()) {
            out += base::Sprintf("gpgcheck=%s\n", s.GPGCheck ? "1" : "0");
        }
        if (!s.GPGKey.empty()) {
            out += base::Sprintf("gpgkey=%s\n", s.GPGKey);
        }
    }
    return out;
}

base::Status SaveRepoConfig(const std::filesystem::path& path, const RepoConfig& config) {
    // World-readable whatever the umask.
    auto saved = base::WriteFileAtomic(path, FormatRepoConfig(config), 0644);
    if (saved) {
        return {};
    }
    const auto* stage = saved.error().As<base::AtomicWriteStage>();
    // An error that carries no stage is reported as a write failure.
    switch (stage != nullptr ? stage->step : base::AtomicWriteStage::Write) {
    case base::AtomicWriteStage::Create:
        return base::Errorf("failed to create temp repo config: %w", saved.error());
    case base::AtomicWriteStage::Write:
        return base::Errorf("failed to write repo config: %w", saved.error());
    case base::AtomicWriteStage::Close:
        return base::Errorf("failed to close temp repo config: %w", saved.error());
    case base::AtomicWriteStage::Rename:
        return base::Errorf(
            "failed to rename temp repo config to %s: %w", path.string(), saved.error());
    }
    return saved.error();
}

// Success means only that stat worked; nothing is opened or parsed, so ParseRepoConfig can still
// fail afterwards.
base::Status CheckRepoConfExists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return base::Errorf("repo config not found: %s \u2014 please create it or install the "
                            "default from release/server/repo.conf",
                            path.string());
    }
    return {};
}

// The repo:: prefix here and in the two methods below is needed: the member name hides the free
// function, and an unqualified call would recurse. The path argument is what gets used; ConfPath
// serves GetRepoConfPath.
base::Status DefaultRepoConfigProvider::CheckRepoConfExists(const std::string& path) const {
    return repo::CheckRepoConfExists(path);
}

base::Result<RepoConfig> DefaultRepoConfigProvider::ParseRepoConfig(const std::string& path) const {
    return repo::ParseRepoConfig(path);
}

base::Status DefaultRepoConfigProvider::SaveRepoConfig(const std::string& path,
                                                       const RepoConfig& config) const {
    return repo::SaveRepoConfig(path, config);
}

} // namespace dorvane::repo
