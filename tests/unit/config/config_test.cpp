/*
 * Runs the configuration loaders against real YAML files in temporary folders and checks the
 * values and the error texts that come out. A test either places files under home and work and
 * calls a loader without arguments, or passes one explicit path to LoadYAMLFile, which writes into
 * a record the caller already holds. The rule behind most checks is layering: a file changes the
 * keys it sets and leaves the others as they stood. Tests that load the server configuration from
 * its default places skip when the machine has a system-wide file, because that path cannot be
 * moved into a temporary folder. The decoding rules sit in a table whose rows run as separate
 * parameterised tests.
 */
#include "config/config.hpp"
#include "support/home_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dorvane::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// HOME and the working directory in fresh folders, so the default file
// locations (other than the system-wide one) are under the test's control.
class ConfigFiles : public dorvane::testing::HomeFixture {
protected:
    // The file must lie under dir: the helper of the temporary folder is given a path relative to
    // it, so dir/etc.yaml is passed on as etc.yaml. Writing the same path twice replaces the
    // content, which ClientFilesLayerAndFail relies on.
    fs::path write(const fs::path& file, std::string_view content) const {
        // The default locations are nested, such as .dorvane/server/config.yaml under home, and
        // those folders need not exist yet.
        fs::create_directories(file.parent_path());
        // fs::relative resolves symbolic links on both sides, so a temporary folder reached
        // through a link still gives a plain relative path.
        return dir.Write(fs::relative(file, dir.path()).string(), content);
    }
};

// A file at this path would be merged into the result and change the expected values. It is
// absolute, so neither HOME nor the working directory redirects it.
bool systemFileExists() {
    return fs::exists("/etc/dorvane/server/config.yaml");
}

// EXPECT rather than ASSERT throughout, so one run lists every default that differs.
void expectServerDefaults(const ServerConfig& c) {
    EXPECT_EQ(c.Server.Host, "127.0.0.1");
    EXPECT_EQ(c.Server.Port, 8080);
    EXPECT_EQ(c.Server.Mode, "release");
    EXPECT_FALSE(c.Server.TLS.Enabled);
    EXPECT_EQ(c.Server.TLS.CertFile, "");
    EXPECT_EQ(c.Server.TLS.KeyFile, "");
    EXPECT_FALSE(c.Server.Auth.Enabled);
    EXPECT_EQ(c.Server.Auth.APIKey, "");
    // The tilde is still there after a load: values are stored as written, and turning them into
    // real folders is the work of ExpandPath.
    EXPECT_EQ(c.Storage.BaseDir, "~/.dorvane/server");
    EXPECT_EQ(c.Logging.Level, "info");
    EXPECT_EQ(c.Logging.FilePath, "~/.dorvane/server/logs/dorvane.log");
}

// The client's default URL uses the server's default port, 8080, so the two programs meet without
// any file. Changing one default means changing the other.
void expectClientDefaults(const ClientConfig& c) {
    EXPECT_EQ(c.Client.ServerURL, "http://localhost:8080");
    // The literal pins the value, and the constant pins that the record's own default agrees with
    // it. Changing just one of the two fails here.
    EXPECT_EQ(c.Client.ServerURL, kDefaultServerURL);
    // The time-out is kept as text in the record, so the unit is part of the value compared.
    EXPECT_EQ(c.Client.Timeout, "30s");
    EXPECT_EQ(c.Client.APIKey, "");
    EXPECT_EQ(c.Client.TLS.CA, "");
    EXPECT_FALSE(c.Client.TLS.SkipVerify);
    EXPECT_TRUE(c.Client.Output.Color);
    EXPECT_TRUE(c.Client.Output.Confirm);
    EXPECT_EQ(c.Client.Output.LogLevel, "info");
}

TEST_F(ConfigFiles, NoFilesGiveTheDefaults) {
    if (systemFileExists()) {
        GTEST_SKIP() << "/etc/dorvane/server/config.yaml exists on this machine";
    }
    auto server = LoadServerConfig();
    // ASSERT, because the next line dereferences the result, which holds no configuration after a
    // failure.
    ASSERT_TRUE(server) << server.error().message();
    expectServerDefaults(*server);
    // The same check on a record that no loader has touched: loading without files must give what
    // default construction gives.
    expectServerDefaults(ServerConfig{});

    auto client = LoadClientConfig();
    ASSERT_TRUE(client) << client.error().message();
    expectClientDefaults(*client);
}

TEST_F(ConfigFiles, LaterServerFilesWinOnlyForTheKeysTheySet) {
    if (systemFileExists()) {
        GTEST_SKIP() << "/etc/dorvane/server/config.yaml exists on this machine";
    }
    write(home / ".dorvane/server/config.yaml",
          "server:\n  port: 9000\n  mode: debug\nlogging:\n  level: debug\n");
    // Port and logging are absent here, so 9000 and debug survive from the home file. Mode is in
    // both files and goes from debug back to release. As release is also the default, the debug in
    // between is what shows that the second file was applied to this key.
    write(work / "dorvane-server.yaml", "server:\n  host: 0.0.0.0\n  mode: release\n");

    auto config = LoadServerConfig();
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Server.Host, "0.0.0.0");
    EXPECT_EQ(config->Server.Port, 9000);
    EXPECT_EQ(config->Server.Mode, "release");
    EXPECT_EQ(config->Logging.Level, "debug");
    EXPECT_EQ(config->Storage.BaseDir, "~/.dorvane/server");
}

// Does the layering by hand on one record. It uses no default location, so it also runs on a
// machine that has a system-wide file.
TEST_F(ConfigFiles, LayeringThroughExplicitFiles) {
    // The system-wide file followed by the working directory's one.
    const auto system = write(dir / "etc.yaml", "server:\n  port: 9000\n");
    const auto local = write(dir / "local.yaml", "server:\n  host: 0.0.0.0\n");
    ServerConfig config;
    ASSERT_TRUE(LoadYAMLFile(config, system.string()));
    // Decodes into the record the first call filled: the port is already 9000 and this file adds
    // the host. Starting from a fresh record would put the port back to 8080.
    ASSERT_TRUE(LoadYAMLFile(config, local.string()));
    EXPECT_EQ(config.Server.Host, "0.0.0.0");
    EXPECT_EQ(config.Server.Port, 9000);
}

TEST_F(ConfigFiles, ServerFileErrorStopsTheLoadAndNamesTheAbsolutePath) {
    if (systemFileExists()) {
        GTEST_SKIP() << "/etc/dorvane/server/config.yaml exists on this machine";
    }
    write(home / ".dorvane/server/config.yaml", "server:\n  port: abc\n");
    auto config = LoadServerConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "failed to load server configuration: failed to parse " + home.string() +
                  "/.dorvane/server/config.yaml: yaml: line 2: server.port: cannot unmarshal "
                  "!!str `abc` into int");
}

TEST_F(ConfigFiles, ClientFilesLayerAndFail) {
    write(home / ".dorvane/client.yaml",
          "client:\n  server_url: https://a:8443\n  timeout: 5s\n  output:\n    color: false\n");
    // The word yes counts as true for a boolean key. The timeout is set in both client files, so
    // 5s from home gives way to 1m from here.
    write(work / ".dorvane/client.yaml", "client:\n  timeout: 1m\n  tls:\n    skip_verify: yes\n");
    auto config = LoadClientConfig();
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Client.ServerURL, "https://a:8443");
    EXPECT_EQ(config->Client.Timeout, "1m");
    EXPECT_FALSE(config->Client.Output.Color);
    // Neither file sets confirm. The home file opens the output section to set color, and that
    // must not reset its neighbour.
    EXPECT_TRUE(config->Client.Output.Confirm);
    EXPECT_TRUE(config->Client.TLS.SkipVerify);

    // Replaces the file in the working directory while the valid one in home stays. The home file
    // is therefore read without complaint, and the error has to name the second path and its third
    // line.
    write(work / ".dorvane/client.yaml", "client:\n  output:\n    confirm: maybe\n");
    config = LoadClientConfig();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "failed to load client configuration: failed to parse " + work.string() +
                  "/.dorvane/client.yaml: yaml: line 3: client.output.confirm: cannot unmarshal "
                  "!!str `maybe` into bool");
}

// One row of the table: yaml is decoded over startingRecord(), then either check or error judges
// the outcome. The name becomes the last part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct DecodeCase {
    std::string name;
    std::string yaml;
    std::string error; // after "failed to parse <path>: "; "" = success
    // A plain function pointer, which unchanged and lambdas without captures convert to. It is
    // called just for rows with an empty error, so rows that expect a failure pass nullptr.
    void (*check)(const ServerConfig&);
};

// WithParamInterface instead of TestWithParam: ConfigFiles already brings in the GoogleTest base
// class, and TestWithParam would add it a second time.
class DecodeServerFile : public ConfigFiles, public ::testing::WithParamInterface<DecodeCase> {};

// Every case starts from a record whose values differ from the defaults, so a
// key that is wrongly reset shows.
ServerConfig startingRecord() {
    ServerConfig c;
    c.Server.Host = "10.0.0.1";
    c.Server.Port = 9000;
    c.Server.TLS.Enabled = true;
    c.Logging.FilePath = "/var/log/x.log";
    return c;
}

// Looks at the four values startingRecord() sets and at Mode, which it leaves at the default, so
// both a reset and a stray write show.
void unchanged(const ServerConfig& c) {
    EXPECT_EQ(c.Server.Host, "10.0.0.1");
    EXPECT_EQ(c.Server.Port, 9000);
    EXPECT_TRUE(c.Server.TLS.Enabled);
    EXPECT_EQ(c.Logging.FilePath, "/var/log/x.log");
    EXPECT_EQ(c.Server.Mode, "release");
}

TEST_P(DecodeServerFile, AppliesOrExplains) {
    const auto& param = GetParam();
    const auto file = write(dir / "config.yaml", param.yaml);
    ServerConfig config = startingRecord();
    auto loaded = LoadYAMLFile(config, file.string());
    if (param.error.empty()) {
        ASSERT_TRUE(loaded) << loaded.error().message();
        param.check(config);
    } else {
        ASSERT_FALSE(loaded);
        // The path is put in front here because the temporary folder differs from run to run. The
        // rest of the text must match exactly.
        EXPECT_EQ(loaded.error().message(),
                  "failed to parse " + file.string() + ": " + param.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DecodeServerFile,
    ::testing::Values(
        DecodeCase{"empty_file", "", "", unchanged},
        DecodeCase{"only_comments", "# nothing here\n", "", unchanged},
        DecodeCase{"null_values_keep_current",
                   "server:\n  port:\n  host: ~\n  tls: null\n",
                   "",
                   unchanged},
        DecodeCase{"null_section_keeps_current", "server:\nlogging:\n", "", unchanged},
        DecodeCase{"unknown_keys_ignored",
                   "server:\n  extra: 1\n  tls:\n    other: x\nmore: [1]\n",
                   "",
                   unchanged},
        DecodeCase{"every_server_key",
                   "server:\n  host: 0.0.0.0\n  port: 443\n  mode: debug\n"
                   "  tls: {enabled: false, cert_file: c.pem, key_file: k.pem}\n"
                   "  auth:\n    enabled: true\n    api_key: 'secret'\n"
                   "storage:\n  base_dir: /srv/d\nlogging:\n  level: warn\n  file_path: \"\"\n",
                   "",
                   [](const ServerConfig& c) {
                       EXPECT_EQ(c.Server.Host, "0.0.0.0");
                       EXPECT_EQ(c.Server.Port, 443);
                       EXPECT_EQ(c.Server.Mode, "debug");
                       // The starting record has true here, so this shows that an explicit false
                       // is applied and not mistaken for a missing key.
                       EXPECT_FALSE(c.Server.TLS.Enabled);
                       EXPECT_EQ(c.Server.TLS.CertFile, "c.pem");
                       EXPECT_EQ(c.Server.TLS.KeyFile, "k.pem");
                       EXPECT_TRUE(c.Server.Auth.Enabled);
                       EXPECT_EQ(c.Server.Auth.APIKey, "secret");
                       EXPECT_EQ(c.Storage.BaseDir, "/srv/d");
                       EXPECT_EQ(c.Logging.Level, "warn");
                       // An empty string in quotes is a value, unlike a null, and replaces
                       // /var/log/x.log.
                       EXPECT_EQ(c.Logging.FilePath, "");
                   }},
        DecodeCase{"text_keys_take_scalars_as_written",
                   "server:\n  host: 1.10\n  auth:\n    api_key: 0012\n",
                   "",
                   [](const ServerConfig& c) {
                       // Text keys take the characters of the file. Read as numbers first, 1.10
                       // would come out as 1.1 and 0012 would lose its zeros.
                       EXPECT_EQ(c.Server.Host, "1.10");
                       EXPECT_EQ(c.Server.Auth.APIKey, "0012");
                   }},
        DecodeCase{"sizes_in_bytes_and_binary_units",
                   "server:\n  limits:\n    max_body_size: 1048576\n    max_log_size: 64MiB\n"
                   "    archive_total_size: 2 GiB\n    archive_entry_size: 3K\n"
                   "    repo_download_size: \"5T\"\n    max_connections: 10\n",
                   "",
                   [](const ServerConfig& c) {
                       // A number without a unit counts bytes.
                       EXPECT_EQ(c.Server.Limits.MaxBodySize.Bytes, 1048576);
                       EXPECT_EQ(c.Server.Limits.MaxLogSize.Bytes, 64 * kMiB);
                       // A space between number and unit is accepted.
                       EXPECT_EQ(c.Server.Limits.ArchiveTotalSize.Bytes, 2 * kGiB);
                       // A single letter is a binary unit too: 3K is 3 * 1024 = 3072 bytes. The
                       // row size_with_unknown_unit shows that 64MB is refused instead of being
                       // read as either kind of megabyte.
                       EXPECT_EQ(c.Server.Limits.ArchiveEntrySize.Bytes, 3 * kKiB);
                       // One T is 1024 GiB. The value is quoted in the file, which a size accepts
                       // although a port does not.
                       EXPECT_EQ(c.Server.Limits.RepoDownloadSize.Bytes, 5 * 1024 * kGiB);
                       EXPECT_EQ(c.Server.Limits.MaxConnections, 10);
                       // No key in this file sets the metadata size, so it keeps its default while
                       // its neighbours in the same section change.
                       EXPECT_EQ(c.Server.Limits.RepoMetadataSize.Bytes, 16 * kMiB);
                   }},
        DecodeCase{"operations_keys",
                   "server:\n  retention:\n    max_tasks: 500\n    max_age: 720h\n"
                   "  min_free_mb: 0\n  metrics:\n    public: yes\n",
                   "",
                   [](const ServerConfig& c) {
                       EXPECT_EQ(c.Server.Retention.MaxTasks, 500);
                       EXPECT_EQ(c.Server.Retention.MaxAge, "720h");
                       // Zero is a value like any other here and is stored as given.
                       EXPECT_EQ(c.Server.MinFreeMB, 0);
                       EXPECT_TRUE(c.Server.Metrics.Public);
                   }},
        DecodeCase{"retention_count_as_text",
                   "server:\n  retention:\n    max_tasks: lots\n",
                   "yaml: line 3: server.retention.max_tasks: cannot unmarshal !!str `lots` into "
                   "int",
                   nullptr},
        DecodeCase{"size_with_unknown_unit",
                   "server:\n  limits:\n    max_log_size: 64MB\n",
                   "yaml: line 3: server.limits.max_log_size: cannot unmarshal !!str `64MB` into "
                   "a size",
                   nullptr},
        DecodeCase{"size_negative",
                   "server:\n  limits:\n    max_body_size: -1\n",
                   "yaml: line 3: server.limits.max_body_size: cannot unmarshal !!int `-1` into "
                   "a size",
                   nullptr},
        DecodeCase{"size_overflows",
                   "server:\n  limits:\n    max_body_size: 99999999999T\n",
                   "yaml: line 3: server.limits.max_body_size: cannot unmarshal !!str "
                   "`99999999999T` into a size",
                   nullptr},
        DecodeCase{"port_text",
                   "server:\n  port: abc\n",
                   "yaml: line 2: server.port: cannot unmarshal !!str `abc` into int",
                   nullptr},
        DecodeCase{"port_quoted_number",
                   "server:\n  port: \"8081\"\n",
                   "yaml: line 2: server.port: cannot unmarshal !!str `8081` into int",
                   nullptr},
        DecodeCase{"port_float",
                   "server:\n  port: 80.5\n",
                   "yaml: line 2: server.port: cannot unmarshal !!float `80.5` into int",
                   nullptr},
        DecodeCase{"port_out_of_range",
                   "server:\n  port: 99999999999\n",
                   "yaml: line 2: server.port: cannot unmarshal !!int `99999999999` into int",
                   nullptr},
        DecodeCase{"bool_text",
                   "server:\n  tls:\n    enabled: maybe\n",
                   "yaml: line 3: server.tls.enabled: cannot unmarshal !!str `maybe` into bool",
                   nullptr},
        DecodeCase{"bool_number",
                   "server:\n  auth:\n    enabled: 1\n",
                   "yaml: line 3: server.auth.enabled: cannot unmarshal !!int `1` into bool",
                   nullptr},
        DecodeCase{"text_from_sequence",
                   "server:\n  host:\n    - a\n",
                   "yaml: line 3: server.host: cannot unmarshal !!seq into string",
                   nullptr},
        DecodeCase{"section_is_scalar",
                   "server: abc\n",
                   "yaml: line 1: server: cannot unmarshal !!str `abc` into a mapping",
                   nullptr},
        DecodeCase{"document_is_list",
                   "- server\n",
                   "yaml: line 1: cannot unmarshal !!seq into a mapping",
                   nullptr}),
    [](const ::testing::TestParamInfo<DecodeCase>& c) { return c.param.name; });

// The list is never closed, so the parser itself fails before any key is decoded. Its own wording
// is left open; the test fixes just the prefix with the path.
TEST_F(ConfigFiles, MalformedYAMLFailsWithThePath) {
    const auto file = write(dir / "bad.yaml", "server:\n  port: [1, 2\n");
    ServerConfig config;
    auto loaded = LoadYAMLFile(config, file.string());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with("failed to parse " + file.string() + ": "))
        << loaded.error().message();
}

TEST_F(ConfigFiles, MissingFileIsSkippedAndUnreadableFileFails) {
    ClientConfig config;
    // Differs from the default of 30s, so a missing file that reset the record would be noticed.
    config.Client.Timeout = "5s";
    ASSERT_TRUE(LoadYAMLFile(config, (dir / "absent.yaml").string()));
    // A leading tilde is accepted in the argument as well; the file is absent, which again counts
    // as success.
    ASSERT_TRUE(LoadYAMLFile(config, "~/absent.yaml"));
    EXPECT_EQ(config.Client.Timeout, "5s");

    // A relative path is taken from the working directory.
    fs::create_directories(work / "conf.d");
    // A folder exists but cannot be read as a file, so this is an error where a missing file is
    // none. The path is also cleaned: conf.d/../conf.d is reported as conf.d under the working
    // directory.
    auto loaded = LoadYAMLFile(config, "conf.d/../conf.d");
    ASSERT_FALSE(loaded);
    const std::string path = (work / "conf.d").string();
    EXPECT_EQ(loaded.error().message(),
              "failed to read " + path + ": read " + path + ": is a directory");
}

// Just a leading tilde followed by a slash means home: "~" alone and "~user/x" are ordinary names
// under the working directory. Results are absolute and cleaned by text alone, without a trailing
// slash, and ".." at the root stays at the root, so "/../a" gives "/a". The files named need not
// exist.
TEST_F(ConfigFiles, ExpandPath) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"~/x/../y", home.string() + "/y"},
        {"~/", home.string()},
        {"logs/a.log", work.string() + "/logs/a.log"},
        {"~", work.string() + "/~"},
        {"~user/x", work.string() + "/~user/x"},
        {"/a//b/./c/", "/a/b/c"},
        {"/../a", "/a"},
        {".", work.string()},
    };
    for (const auto& c : cases) {
        auto got = ExpandPath(c.input);
        ASSERT_TRUE(got) << c.input << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.input;
    }
}

} // namespace
} // namespace dorvane::config
