/*
 * Checks how client settings are built up from YAML files and what loading reports when it fails.
 * InitConfig reads the client file under HOME, then the one under the working directory, and a
 * path argument adds one more layer on top; GetClientConfig returns the merged result. That result
 * outlives a single test, so the fixture reloads it during teardown.
 */
#include "cli/client_config.hpp"
#include "support/home_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace dorvane::cli {
namespace {

namespace fs = std::filesystem;

// HOME and the working directory in fresh folders, so the default client
// files are the test's own.
class InitConfigTest : public dorvane::testing::HomeFixture {
protected:
    void TearDown() override {
        // The base teardown goes first, so the reload below runs after the fixture has cleaned up.
        // Reloading earlier could leave this test's values in place for the next one.
        HomeFixture::TearDown();
        std::ignore = InitConfig(""); // leave the defaults for the next test
    }
};

TEST_F(InitConfigTest, LayersDefaultFilesThenTheExplicitOne) {
    dir.Write("home/.dorvane/client.yaml",
              "client:\n  server_url: http://home:1\n  api_key: k1\n  timeout: 10s\n");
    // Sets just the key, so server_url and timeout must still come from the home file. No default
    // file mentions color, hence the true below is the built-in value.
    dir.Write("work/.dorvane/client.yaml", "client:\n  api_key: k2\n");
    dir.Write("work/extra.yaml", "client:\n  api_key: k3\n  output:\n    color: false\n");

    ASSERT_TRUE(InitConfig(""));
    EXPECT_EQ(GetClientConfig().Client.ServerURL, "http://home:1");
    EXPECT_EQ(GetClientConfig().Client.APIKey, "k2");
    EXPECT_TRUE(GetClientConfig().Client.Output.Color);

    // A relative path is looked up from the working directory. This layer replaces k2 with k3,
    // while 10s still comes from the home file.
    ASSERT_TRUE(InitConfig("extra.yaml"));
    EXPECT_EQ(GetClientConfig().Client.APIKey, "k3");
    EXPECT_EQ(GetClientConfig().Client.Timeout, "10s");
    EXPECT_FALSE(GetClientConfig().Client.Output.Color);

    // A missing explicit file is skipped; nothing of the earlier load survives.
    ASSERT_TRUE(InitConfig("~/missing.yaml"));
    EXPECT_EQ(GetClientConfig().Client.APIKey, "k2");
    EXPECT_TRUE(GetClientConfig().Client.Output.Color);
}

TEST_F(InitConfigTest, Errors) {
    struct Case {
        std::string name;
        std::string homeFile; // ~/.dorvane/client.yaml, "" = none
        std::string explicitPath;
        std::string explicitFile; // content written at explicitPath (relative to work)
        std::string error;
    };
    const std::string homeFile = home.string() + "/.dorvane/client.yaml";
    // Timeout errors name the setting and not the file, so they read the same for both sources.
    const Case cases[] = {
        {"default file",
         "client: [1]\n",
         "",
         "",
         "failed to create client config: failed to load client configuration: failed to parse " +
             homeFile + ": yaml: line 1: client: cannot unmarshal !!seq into a mapping"},
        {"explicit file",
         "",
         "conf/../c.yaml",
         "client:\n  tls:\n    skip_verify: 2\n",
         "failed to load config file conf/../c.yaml: failed to parse " + work.string() +
             "/c.yaml: yaml: line 3: client.tls.skip_verify: cannot unmarshal !!int `2` into "
             "bool"},
        {"timeout",
         "client:\n  timeout: abc\n",
         "",
         "",
         "invalid client.timeout \"abc\": time: invalid duration \"abc\""},
        {"timeout from explicit file",
         "",
         "c.yaml",
         "client:\n  timeout: \"1\\t\"\n",
         "invalid client.timeout \"1\\t\": time: unknown unit \"\\t\" in duration \"1\\t\""},
    };
    for (const auto& c : cases) {
        // Removes the previous case's home file, which would otherwise be loaded first and decide
        // the error.
        fs::remove_all(home / ".dorvane");
        if (!c.homeFile.empty()) {
            dir.Write("home/.dorvane/client.yaml", c.homeFile);
        }
        if (!c.explicitFile.empty()) {
            // conf must exist for conf/../c.yaml to be usable as a path. The outer part of the
            // error keeps that spelling, the inner part has it resolved to c.yaml.
            fs::create_directories(work / "conf");
            dir.Write("work/" + c.explicitPath, c.explicitFile);
        }
        auto result = InitConfig(c.explicitPath);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
}

// An empty string is kept as it is, where abc is rejected. The fallback value is chosen later,
// when a client is built.
TEST_F(InitConfigTest, EmptyTimeoutIsNotChecked) {
    dir.Write("home/.dorvane/client.yaml", "client:\n  timeout: \"\"\n");
    ASSERT_TRUE(InitConfig(""));
    EXPECT_EQ(GetClientConfig().Client.Timeout, "");
}

} // namespace
} // namespace dorvane::cli
