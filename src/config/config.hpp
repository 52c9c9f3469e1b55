#pragma once

// Settings of the server and of the command-line client, read from YAML files
// laid over built-in defaults. The defaults are the member initializers below;
// the YAML key of each field is declared once, in the key tables of config.cpp.

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvane::config {

// The API server on this machine, over plain HTTP on the server's default port.
// Used as the client's default and as the default of the `--server` flag.
inline constexpr std::string_view kDefaultServerURL = "http://localhost:8080";

struct TLSSection {
    bool Enabled = false;
    std::string CertFile; // used as given, not expanded
    std::string KeyFile;  // used as given, not expanded
};

struct AuthSection {
    bool Enabled = false;
    std::string APIKey;
};

// A number of bytes. In YAML a plain non-negative integer, or a number with a
// binary unit: "512KiB", "64MiB", "1GiB" (K, M, G and T alone mean the same).
struct ByteSize {
    std::int64_t Bytes = 0;
};

inline constexpr std::int64_t kKiB = 1024;
inline constexpr std::int64_t kMiB = 1024 * kKiB;
inline constexpr std::int64_t kGiB = 1024 * kMiB;

// What one client, one archive, one repository or one playbook may cost the
// server. The defaults are generous for real use and keep a hostile or broken
// peer from taking the memory, disk or descriptors every other task needs.
struct LimitsSection {
    int MaxConnections = 1024;             // open client connections at once
    ByteSize MaxBodySize{4 * kMiB};        // one request body
    ByteSize MaxLogSize{64 * kMiB};        // the stored output of one playbook run
    ByteSize ArchiveEntrySize{512 * kMiB}; // one file extracted from a plugin archive
    ByteSize ArchiveTotalSize{1 * kGiB};   // everything extracted from one archive
    int ArchiveEntries = 20000;            // entries in one archive
    ByteSize RepoMetadataSize{16 * kMiB};  // one repository's metadata answer
    ByteSize RepoDownloadSize{512 * kMiB}; // one downloaded plugin archive or scenario
};

// How long finished tasks are kept; both limits off by default, so nothing
// is deleted that the operator did not ask to delete.
struct RetentionSection {
    int MaxTasks = 0;   // finished tasks kept, the newest; 0: no limit
    std::string MaxAge; // duration text ("720h"); finished tasks older go; empty: no limit
};

struct MetricsSection {
    bool Public = false; // GET /metrics without the API key
};

struct UISection {
    bool Enabled = true; // the web console under /ui/, and / sending the browser there
};

struct ServerSection {
    std::string Host = "127.0.0.1";
    int Port = 8080;
    std::string Mode = "release";
    TLSSection TLS;
    AuthSection Auth;
    LimitsSection Limits;
    // Duration texts, as client.timeout. Between SIGTERM and SIGKILL of a
    // cancelled or timed-out playbook's process group:
    std::string CancelGrace = "10s";
    // The time limit of a playbook run whose request and action set none;
    // empty: none.
    std::string TaskTimeout;
    RetentionSection Retention;
    // Creating and executing tasks and installing templates are refused while
    // the storage's filesystem has less free space (MiB); 0: no guard.
    int MinFreeMB = 256;
    MetricsSection Metrics;
    // Task runs at once; more wait in a queue. 0: no limit and no queue.
    int MaxRunningTasks = 4;
    // At most one run per host at a time.
    bool HostExclusive = true;
    UISection UI;
};

struct StorageSection {
    std::string BaseDir = "~/.dorvane/server"; // expanded by its users
};

struct LoggingSection {
    std::string Level = "info";
    std::string FilePath = "~/.dorvane/server/logs/dorvane.log"; // empty: no log file
};

struct ServerConfig {
    ServerSection Server;
    StorageSection Storage;
    LoggingSection Logging;
};

struct ClientTLSSection {
    std::string CA;
    bool SkipVerify = false;
};

struct OutputSection {
    bool Color = true;
    bool Confirm = true;
    std::string LogLevel = "info";
};

struct ClientSection {
    std::string ServerURL = std::string(kDefaultServerURL);
    std::string Timeout = "30s"; // duration text
    std::string APIKey;
    ClientTLSSection TLS;
    OutputSection Output;
};

struct ClientConfig {
    ClientSection Client;
};

// The defaults, then "/etc/dorvane/server/config.yaml", "~/.dorvane/server/config.yaml"
// and "./dorvane-server.yaml" in that order. The first file that fails stops the load.
[[nodiscard]] base::Result<ServerConfig> LoadServerConfig();

// The defaults, then "~/.dorvane/client.yaml" and "./.dorvane/client.yaml".
[[nodiscard]] base::Result<ClientConfig> LoadClientConfig();

// Reads a size as the configuration files write it ("64MiB", "1048576").
[[nodiscard]] base::Result<ByteSize> ParseByteSize(std::string_view text);

// Lays the YAML file at `path` over `target`: keys present replace the current
// values, absent, null and unknown keys change nothing. A `path` that does not
// exist, or whose "~/" cannot be expanded, is skipped. On a decoding error the
// keys decoded before it stay in `target`.
[[nodiscard]] base::Status LoadYAMLFile(ServerConfig& target, std::string_view path);
[[nodiscard]] base::Status LoadYAMLFile(ClientConfig& target, std::string_view path);

// The absolute, lexically clean form of `path`, with a leading "~/" replaced by
// the home directory.
[[nodiscard]] base::Result<std::string> ExpandPath(std::string_view path);

} // namespace dorvane::config
