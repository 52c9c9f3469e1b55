#include "cli/client.hpp"
#include "cli/command.hpp"
#include "fake_client.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dorvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStdout;
using testing::ClientConfigScope;

RawResponse answer(int status, std::string statusText, std::string body) {
    RawResponse raw;
    raw.response.status = status;
    raw.response.statusText = std::move(statusText);
    raw.response.body = std::move(body);
    return raw;
}

TEST(ParseResponse, StatusEnvelopeAndServerMessages) {
    struct Case {
        std::string name;
        RawResponse raw;
        std::string data;  // expected data text when `error` is empty
        std::string error; // expected error text
    };
    RawResponse cut = answer(200, "200 OK", "{\"code\":0");
    cut.bodyError = base::Error("transfer closed with 10 bytes remaining to read");
    const Case cases[] = {
        {"success",
         answer(200, "200 OK", R"({"code":0,"message":"success","data":{"a":1}})"),
         R"({"a":1})",
         ""},
        {"null data",
         answer(200, "200 OK", R"({"code":0,"message":"success","data":null})"),
         "null",
         ""},
        {"no data", answer(200, "200 OK", R"({"code":0})"), "", ""},
        {"not found whatever the body",
         answer(404, "404 Not Found", R"({"code":0,"message":"success","data":null})"),
         "",
         "unexpected HTTP status: 404 Not Found"},
        {"server error",
         answer(500, "500 Internal Server Error", ""),
         "",
         "unexpected HTTP status: 500 Internal Server Error"},
        {"body cut short",
         cut,
         "",
         "failed to read response: transfer closed with 10 bytes remaining to read"},
        {"not JSON", answer(200, "200 OK", "<html>"), "", "failed to parse response: "},
        {"not an object", answer(200, "200 OK", "[1]"), "", "failed to parse response: "},
        {"code of the wrong kind",
         answer(200, "200 OK", R"({"code":"1"})"),
         "",
         "failed to parse response: "},
        {"api key failure",
         answer(200, "200 OK", R"({"code":1,"message":"invalid or missing API key","data":null})"),
         "",
         "invalid or missing API key (hint: use --api-key flag or set 'server.api_key' in config "
         "file)"},
        {"server message unchanged",
         answer(200, "200 OK", R"({"code":1,"message":"task not found: 100% %s","data":null})"),
         "",
         "task not found: 100% %s"},
    };
    for (const auto& c : cases) {
        auto result = parseResponse(c.raw);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message();
            EXPECT_EQ(*result, c.data) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(result.error().message().starts_with(c.error))
                    << c.name << ": " << result.error().message();
            } else {
                EXPECT_EQ(result.error().message(), c.error) << c.name;
            }
        }
    }
}

TEST(QueryEscape, FormEncodingOfAQueryComponent) {
    EXPECT_EQ(queryEscape("a b&c"), "a+b%26c");
    EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(queryEscape("/?=+%#"), "%2F%3F%3D%2B%25%23");
    EXPECT_EQ(queryEscape("部"), "%E9%83%A8");
    EXPECT_EQ(queryEscape(""), "");
}

TEST(NewHTTPClientWithTLS, UnusableCAFilesAreErrors) {
    dorvane::testing::TempDir dir;
    const auto empty = dir.Write("empty.pem", "no certificates here\n");

    auto missing = NewHTTPClientWithTLS("https://h", 1s, "", (dir / "none.pem").string(), false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to read CA certificate file: "))
        << missing.error().message();

    auto useless = NewHTTPClientWithTLS("https://h", 1s, "", empty.string(), false);
    ASSERT_FALSE(useless);
    EXPECT_EQ(useless.error().message(), "failed to parse CA certificate file: " + empty.string());

    auto skip = NewHTTPClientWithTLS("https://h//", 1s, "k", "", true);
    ASSERT_TRUE(skip);
    EXPECT_EQ((*skip)->BaseURL(), "https://h/");
    EXPECT_TRUE((*skip)->Settings().skipVerify);
    EXPECT_FALSE((*skip)->Settings().useEnvironmentProxy);
    EXPECT_TRUE((*skip)->Settings().http11Only);
}

// Runs getAPIClient for a command invocation with the given global flags.
class GetAPIClient : public ::testing::Test {
protected:
    std::unique_ptr<HTTPClient> resolve(const std::string& server = "",
                                        const std::string& apiKey = "",
                                        const std::string& caFile = "",
                                        bool skipVerify = false) {
        std::ostringstream sink;
        Invocation inv(command, sink, sink);
        inv.Set("server",
                server.empty() ? std::string(config::kDefaultServerURL) : server,
                !server.empty());
        inv.Set("api-key", apiKey, !apiKey.empty());
        inv.Set("tls-ca", caFile, !caFile.empty());
        inv.Set("tls-skip-verify", skipVerify, skipVerify);
        auto client = getAPIClient(inv);
        auto* http = dynamic_cast<HTTPClient*>(client.get());
        EXPECT_NE(http, nullptr);
        client.release();
        return std::unique_ptr<HTTPClient>(http);
    }

    Command command;
};

TEST_F(GetAPIClient, FlagsWinOverTheFileExceptTheDefaultServerURL) {
    ClientConfigScope config("client:\n  server_url: http://configured:9/\n  api_key: filekey\n"
                             "  timeout: 1m30s\n");
    auto fromFile = resolve();
    EXPECT_EQ(fromFile->BaseURL(), "http://configured:9");
    EXPECT_EQ(fromFile->APIKey(), "filekey");
    EXPECT_EQ(fromFile->Settings().timeout, 90s);
    EXPECT_TRUE(fromFile->Settings().useEnvironmentProxy);

    // Passing the default URL explicitly cannot be told from omitting it.
    EXPECT_EQ(resolve(std::string(config::kDefaultServerURL))->BaseURL(), "http://configured:9");

    auto fromFlags = resolve("http://flag:1//", "flagkey");
    EXPECT_EQ(fromFlags->BaseURL(), "http://flag:1/");
    EXPECT_EQ(fromFlags->APIKey(), "flagkey");
}

TEST_F(GetAPIClient, TimeoutDefaultsToThirtySecondsAndZeroMeansNone) {
    {
        ClientConfigScope config("client:\n  timeout: \"\"\n");
        EXPECT_EQ(resolve()->Settings().timeout, 30s);
    }
    {
        ClientConfigScope config("client:\n  timeout: 0s\n");
        EXPECT_EQ(resolve()->Settings().timeout, 0ms);
    }
    {
        ClientConfigScope config("client:\n  timeout: 250us\n");
        EXPECT_EQ(resolve()->Settings().timeout, 1ms);
    }
}

TEST_F(GetAPIClient, TLSProblemsFallBackToThePlainClientWithAWarning) {
    ClientConfigScope config(testing::kPlainOutput);
    const auto empty = config.Dir().Write("empty.pem", "nothing\n");
    CaptureStdout out;
    auto client = resolve("https://secure:8443", "", empty.string());
    EXPECT_EQ(out.text(),
              "⚠ TLS configuration error: failed to parse CA certificate file: " + empty.string() +
                  ", falling back to default client\n");
    EXPECT_EQ(client->BaseURL(), "https://secure:8443");
    EXPECT_TRUE(client->Settings().caPEM.empty());
    EXPECT_FALSE(client->Settings().skipVerify);
    EXPECT_TRUE(client->Settings().useEnvironmentProxy);
}

TEST_F(GetAPIClient, SkipVerifyFromTheFileSelectsTheTLSClient) {
    ClientConfigScope config("client:\n  tls:\n    skip_verify: true\n");
    auto client = resolve();
    EXPECT_TRUE(client->Settings().skipVerify);
    EXPECT_FALSE(client->Settings().useEnvironmentProxy);
}

} // namespace
} // namespace dorvane::cli
