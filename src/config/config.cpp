/*
 * Fills a config struct by walking a table of dotted YAML keys, each paired with a function that
 * returns a typed pointer into the struct. The public loaders start from a default-constructed
 * struct and pass it through one file after another; for each file the text is read, parsed and
 * decoded into that same struct, so a later file changes only the keys it sets. The pointer's type
 * selects the parsing rule for a value. Errors carry the YAML line and key, then gain the file
 * path and finally the kind of configuration on the way out.
 */
#include "config/config.hpp"

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/yaml.hpp"

#include <array>
#include <limits>
#include <optional>
#include <variant>

namespace dorvane::config {

namespace {

using FieldRef = std::variant<std::string*, int*, bool*, ByteSize*>;

// One configuration key: its dotted YAML path and the field it fills. The
// field's C++ type decides which YAML values the key accepts.
template <class R> struct Key {
    // Also appears in error messages, so it must match the YAML spelling exactly.
    std::string_view path;
    // A plain function pointer is enough because the table's lambdas capture nothing. The pointer
    // it returns points into the struct passed in and is valid only as long as that struct.
    FieldRef (*field)(R&);
};

// A new setting needs a row here and a higher array count: too many rows do not compile, while too
// few leave trailing entries whose `field` is null. Row order decides which error is reported when
// a file has several, since decoding stops at the first.
const std::array<Key<ServerConfig>, 28> kServerKeys = {{
    {"server.host", [](ServerConfig& c) -> FieldRef { return &c.Server.Host; }},
    {"server.port", [](ServerConfig& c) -> FieldRef { return &c.Server.Port; }},
    {"server.mode", [](ServerConfig& c) -> FieldRef { return &c.Server.Mode; }},
    {"server.tls.enabled", [](ServerConfig& c) -> FieldRef { return &c.Server.TLS.Enabled; }},
    {"server.tls.cert_file", [](ServerConfig& c) -> FieldRef { return &c.Server.TLS.CertFile; }},
    {"server.tls.key_file", [](ServerConfig& c) -> FieldRef { return &c.Server.TLS.KeyFile; }},
    {"server.auth.enabled", [](ServerConfig& c) -> FieldRef { return &c.Server.Auth.Enabled; }},
    {"server.auth.api_key", [](ServerConfig& c) -> FieldRef { return &c.Server.Auth.APIKey; }},
    {"server.limits.max_connections",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.MaxConnections; }},
    {"server.limits.max_body_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.MaxBodySize; }},
    {"server.limits.max_log_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.MaxLogSize; }},
    {"server.limits.archive_entry_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.ArchiveEntrySize; }},
    {"server.limits.archive_total_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.ArchiveTotalSize; }},
    {"server.limits.archive_entries",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.ArchiveEntries; }},
    {"server.limits.repo_metadata_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.RepoMetadataSize; }},
    {"server.limits.repo_download_size",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Limits.RepoDownloadSize; }},
    {"server.cancel_grace", [](ServerConfig& c) -> FieldRef { return &c.Server.CancelGrace; }},
    {"server.task_timeout", [](ServerConfig& c) -> FieldRef { return &c.Server.TaskTimeout; }},
    {"server.retention.max_tasks",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Retention.MaxTasks; }},
    {"server.retention.max_age",
     [](ServerConfig& c) -> FieldRef { return &c.Server.Retention.MaxAge; }},
    {"server.min_free_mb", [](ServerConfig& c) -> FieldRef { return &c.Server.MinFreeMB; }},
    {"server.metrics.public", [](ServerConfig& c) -> FieldRef { return &c.Server.Metrics.Public; }},
    {"server.max_running_tasks",
     [](ServerConfig& c) -> FieldRef { return &c.Server.MaxRunningTasks; }},
    {"server.host_exclusive", [](ServerConfig& c) -> FieldRef { return &c.Server.HostExclusive; }},
    {"server.ui.enabled", [](ServerConfig& c) -> FieldRef { return &c.Server.UI.Enabled; }},
    {"storage.base_dir", [](ServerConfig& c) -> FieldRef { return &c.Storage.BaseDir; }},
    {"logging.level", [](ServerConfig& c) -> FieldRef { return &c.Logging.Level; }},
    {"logging.file_path", [](ServerConfig& c) -> FieldRef { return &c.Logging.FilePath; }},
}};

const std::array<Key<ClientConfig>, 8> kClientKeys = {{
    {"client.server_url", [](ClientConfig& c) -> FieldRef { return &c.Client.ServerURL; }},
    {"client.timeout", [](ClientConfig& c) -> FieldRef { return &c.Client.Timeout; }},
    {"client.api_key", [](ClientConfig& c) -> FieldRef { return &c.Client.APIKey; }},
    {"client.tls.ca", [](ClientConfig& c) -> FieldRef { return &c.Client.TLS.CA; }},
    {"client.tls.skip_verify",
     [](ClientConfig& c) -> FieldRef { return &c.Client.TLS.SkipVerify; }},
    {"client.output.color", [](ClientConfig& c) -> FieldRef { return &c.Client.Output.Color; }},
    {"client.output.confirm", [](ClientConfig& c) -> FieldRef { return &c.Client.Output.Confirm; }},
    {"client.output.log_level",
     [](ClientConfig& c) -> FieldRef { return &c.Client.Output.LogLevel; }},
}};

// LoadServerConfig walks this front to back, so moving an entry changes which file wins. The last
// entry depends on the working directory of the process.
constexpr std::array<std::string_view, 3> kServerFiles = {
    "/etc/dorvane/server/config.yaml",
    "~/.dorvane/server/config.yaml",
    "./dorvane-server.yaml",
};

constexpr std::array<std::string_view, 2> kClientFiles = {
    "~/.dorvane/client.yaml",
    "./.dorvane/client.yaml",
};

// Covers both an empty node and a scalar that resolves to null. The scalar test comes first so
// that a mapping or list is not converted to a value just to find out.
bool isNull(const base::yaml::Node& node) {
    return node.IsNull() || (node.IsScalar() && node.ToValue().is_null());
}

// The YAML tag of a node as decoding errors name it ("!!str", "!!int", "!!seq").
std::string tagOf(const base::yaml::Node& node) {
    // Containers are recognised before ToValue is called, so only the remaining nodes are resolved
    // to a value; whatever matches no other type is reported as text.
    if (node.IsSequence()) {
        return "!!seq";
    }
    if (node.IsMap()) {
        return "!!map";
    }
    const base::Value value = node.ToValue();
    if (value.is_boolean()) {
        return "!!bool";
    }
    if (value.is_number_integer()) {
        return "!!int";
    }
    if (value.is_number_float()) {
        return "!!float";
    }
    if (value.is_null()) {
        return "!!null";
    }
    return "!!str";
}

base::Error wrongKind(const base::yaml::Node& node, std::string_view key, std::string_view into) {
    std::string what = tagOf(node);
    if (node.IsScalar()) {
        what += " `" + node.Text() + "`";
    }
    const std::string prefix = key.empty() ? std::string{} : std::string(key) + ": ";
    return base::Errorf(
        "yaml: line %d: %scannot unmarshal %s into %s", node.Line(), prefix, what, into);
}

// Boolean spellings of YAML 1.2 plus the YAML 1.1 ones (yes, no, on, off),
// which a typed boolean key still accepts.
std::optional<bool> parseBool(const base::yaml::Node& node) {
    // Values that already resolve to a boolean are taken directly. Other spellings are compared
    // exactly, so "Yes" is true but "yEs" matches neither list and gives nullopt, which
    // decodeField turns into an error.
    const base::Value value = node.ToValue();
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    static constexpr std::array<std::string_view, 8> kTrue = {
        "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::array<std::string_view, 8> kFalse = {
        "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    const std::string text = node.Text();
    for (const auto t : kTrue) {
        if (text == t) {
            return true;
        }
    }
    for (const auto f : kFalse) {
        if (text == f) {
            return false;
        }
    }
    return std::nullopt;
}

// Infers quoting by resolving the text again as if it were plain: "true" in quotes is a string
// that would otherwise be a bool, so the result is true. Text that is a string either way gives
// false.
bool isQuoted(const base::yaml::Node& node) {
    // A quoted scalar resolves to text even when its text would read as a number or bool.
    const base::Value value = node.ToValue();
    return value.is_string() && !base::yaml::ResolvePlainScalar(node.Text()).is_string();
}

// Writes through the pointer only after the value has passed its checks, so a rejected value
// leaves the field as it was. Nulls do not arrive here from decode, which skips them first.
base::Status decodeField(const base::yaml::Node& node, std::string_view key, FieldRef field) {
    if (auto* text = std::get_if<std::string*>(&field)) {
        // Any scalar is accepted and its text kept, so an unquoted api_key of 12345 becomes the
        // string "12345" rather than a type error.
        if (!node.IsScalar()) {
            return wrongKind(node, key, "string");
        }
        **text = node.Text();
        return {};
    }
    if (auto* number = std::get_if<int*>(&field)) {
        const base::Value value = node.ToValue();
        if (!node.IsScalar() || !value.is_number_integer()) {
            return wrongKind(node, key, "int");
        }
        const auto v = value.get<std::int64_t>();
        // The value is read as 64 bits and compared before the cast, because narrowing would
        // silently change it: 3000000000 is a valid YAML integer but exceeds the int maximum of
        // 2147483647 and is refused.
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            return wrongKind(node, key, "int");
        }
        **number = static_cast<int>(v);
        return {};
    }
    if (auto* size = std::get_if<ByteSize*>(&field)) {
        const base::Value value = node.ToValue();
        // A size may resolve to an integer (4096) or to a string (64MiB), so only the other scalar
        // types are ruled out here. Both forms then go through ParseByteSize as text, which also
        // rejects negative numbers.
        if (!node.IsScalar() || value.is_boolean() || value.is_null() || value.is_number_float()) {
            return wrongKind(node, key, "a size");
        }
        auto parsed = ParseByteSize(node.Text());
        if (!parsed) {
            return wrongKind(node, key, "a size");
        }
        **size = *parsed;
        return {};
    }
    // The last alternative is fetched without a test. A type added to FieldRef needs its own
    // branch above this line, or std::get throws for it.
    auto* flag = std::get<bool*>(field);
    std::optional<bool> v;
    // A list, a mapping or a quoted value leaves `v` empty, so these share one error path with
    // unknown spellings.
    if (node.IsScalar() && !isQuoted(node)) {
        v = parseBool(node);
    }
    if (!v) {
        return wrongKind(node, key, "bool");
    }
    *flag = *v;
    return {};
}

// Decodes every key of `keys` that `root` sets. Sections or values that are
// null keep what `target` holds; members the table does not know are ignored.
template <class R, std::size_t N>
base::Status decode(const base::yaml::Node& root, const std::array<Key<R>, N>& keys, R& target) {
    // An empty document has a null root and counts as a file that sets nothing; testing this
    // before IsMap keeps it from being an error.
    if (isNull(root)) {
        return {};
    }
    if (!root.IsMap()) {
        return wrongKind(root, "", "a mapping");
    }
    // Each key is looked up from the root again. For "server.tls.enabled" the inner loop fetches
    // "server", then "tls", then "enabled", and stops at the last part because no dot follows it.
    for (const auto& key : keys) {
        base::yaml::Node node = root;
        bool present = true;
        std::size_t start = 0;
        for (;;) {
            const auto dot = key.path.find('.', start);
            // Without a further dot, `dot - start` is still a huge count, which substr clamps to
            // the end of the path, giving the last part.
            auto child = node.Get(key.path.substr(start, dot - start));
            if (!child || isNull(*child)) {
                present = false;
                break;
            }
            node = *child;
            if (dot == std::string_view::npos) {
                break;
            }
            // Only a section with parts still to follow must be a mapping. With "server: 5" the
            // first server key fails here, and the error names just the prefix walked so far,
            // "server".
            if (!node.IsMap()) {
                return wrongKind(node, key.path.substr(0, dot), "a mapping");
            }
            start = dot + 1;
        }
        if (present) {
            DORVANE_TRY(decodeField(node, key.path, key.field(target)));
        }
    }
    return {};
}

template <class R, std::size_t N>
base::Status loadYAMLFile(R& target, std::string_view path, const std::array<Key<R>, N>& keys) {
    // A location whose home directory is unknown cannot exist for this user.
    auto expanded = ExpandPath(path);
    // Treated like an absent file, so a service account without a home directory can still load
    // the other locations.
    if (!expanded) {
        return {};
    }
    auto text = base::ReadFile(*expanded);
    if (!text) {
        // Only absence is forgiven. A file that exists but cannot be read, for example for lack of
        // permission, stops the load instead of silently leaving its settings out.
        if (text.error().Is<base::NotFound>()) {
            return {};
        }
        return base::Errorf("failed to read %s: %w", *expanded, text.error());
    }
    auto root = base::yaml::Load(*text);
    if (!root) {
        return base::Errorf("failed to parse %s: %w", *expanded, root.error());
    }
    if (auto decoded = decode(*root, keys, target); !decoded) {
        return base::Errorf("failed to parse %s: %w", *expanded, decoded.error());
    }
    return {};
}

} // namespace

// The two overloads differ only in the key table, chosen by the target's type; keys belonging to
// the other configuration are therefore unknown and ignored.
base::Status LoadYAMLFile(ServerConfig& target, std::string_view path) {
    return loadYAMLFile(target, path, kServerKeys);
}

base::Status LoadYAMLFile(ClientConfig& target, std::string_view path) {
    return loadYAMLFile(target, path, kClientKeys);
}

base::Result<ServerConfig> LoadServerConfig() {
    // Later files win for every key they set: system-wide, then the user's, then the
    // working directory's.
    ServerConfig config;
    for (const auto path : kServerFiles) {
        // On failure the partly filled `config` is dropped and only the error is returned, so
        // callers do not see a mix of files.
        if (auto loaded = LoadYAMLFile(config, path); !loaded) {
            return base::Errorf("failed to load server configuration: %w", loaded.error());
        }
    }
    return config;
}

base::Result<ClientConfig> LoadClientConfig() {
    // The user's file first, then the working directory's, which wins.
    ClientConfig config;
    for (const auto path : kClientFiles) {
        if (auto loaded = LoadYAMLFile(config, path); !loaded) {
            return base::Errorf("failed to load client configuration: %w", loaded.error());
        }
    }
    return config;
}

base::Result<ByteSize> ParseByteSize(std::string_view text) {
    const auto bad = [&] { return base::Errorf("invalid size %q", text); };
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    // No leading digit covers empty text, a sign and a bare unit. Eighteen digits is the most that
    // cannot overflow the loop below: 999999999999999999 fits in 64 signed bits, while some
    // 19-digit numbers do not. Leading zeros count towards the limit.
    if (digits == 0 || digits > 18) {
        return bad();
    }
    std::int64_t number = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        number = number * 10 + (text[i] - '0');
    }
    std::string_view unit = text.substr(digits);
    // One space is allowed between number and unit, so "64 MiB" equals "64MiB"; a second space
    // stays in `unit` and matches nothing.
    if (!unit.empty() && unit.front() == ' ') {
        unit.remove_prefix(1);
    }
    static constexpr std::array<std::pair<std::string_view, std::int64_t>, 10> kUnits = {{
        {"", 1},
        {"B", 1},
        {"K", kKiB},
        {"KiB", kKiB},
        {"M", kMiB},
        {"MiB", kMiB},
        {"G", kGiB},
        {"GiB", kGiB},
        {"T", 1024 * kGiB},
        {"TiB", 1024 * kGiB},
    }};
    // Units match exactly and by case, so "64MB" and "64mib" are refused.
    for (const auto& [name, factor] : kUnits) {
        if (unit == name) {
            // Dividing the maximum avoids the overflow that multiplying first would cause. For "T"
            // the quotient is 8388607, so 8388607T is accepted and 8388608T, exactly 2^63 bytes,
            // is refused.
            if (number > std::numeric_limits<std::int64_t>::max() / factor) {
                return bad();
            }
            return ByteSize{number * factor};
        }
    }
    return bad();
}

base::Result<std::string> ExpandPath(std::string_view path) {
    return base::ExpandPath(path);
}

} // namespace dorvane::config
