#pragma once

// Settings of the server and of the command-line client, read from YAML files
// laid over built-in defaults. The defaults are the member initializers below;
// the YAML key of each field is declared once, in the key tables of config.cpp.

#include "base/error.hpp"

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

struct ServerSection {
    std::string Host = "127.0.0.1";
    int Port = 8080;
    std::string Mode = "release";
    TLSSection TLS;
    AuthSection Auth;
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
