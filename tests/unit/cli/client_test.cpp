/*
 * Exercises the HTTP client from decoding one raw answer up to choosing a client from flags and
 * configuration. parseResponse is fed hand-built responses, while the operation tests run a client
 * against a scripted server that wraps the test's data in a success envelope. The TLS and
 * getAPIClient tests send no request; they look at the settings the new client holds. In
 * getAPIClient the flags, the loaded configuration and the built-in defaults meet, so those tests
 * pair a ClientConfigScope with the resolve helper.
 */
#include "cli/client.hpp"
#include "cli/command.hpp"
#include "fake_client.hpp"
#include "models/codec.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace dorvane::cli {
namespace {

using namespace std::chrono_literals;
using testing::CaptureStdout;
using testing::ClientConfigScope;

// Leaves bodyError unset, which stands for a body that was read to its end. A test of a broken
// transfer sets it afterwards.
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
    // The status is a good 200 and half a JSON object has arrived. bodyError has to win over the
    // parser, so that the caller sees the transfer problem and not a complaint about bad JSON.
    RawResponse cut = answer(200, "200 OK", "{\"code\":0");
    cut.bodyError = base::Error("transfer closed with 10 bytes remaining to read");
    // A bad status outranks the envelope: the 404 fails although its body says code 0. With a good
    // status the body must be an object with a numeric code, and a code of 1 turns the message
    // into the error. Null data comes back as the text null, while absent data gives an empty
    // string. The message with 100% %s must pass through untouched, so it cannot be used as a
    // format string.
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
            // An expected text ending in a colon and a space is a prefix, because the parser's own
            // wording follows it. Other texts must match in full.
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(result.error().message().starts_with(c.error))
                    << c.name << ": " << result.error().message();
            } else {
                EXPECT_EQ(result.error().message(), c.error) << c.name;
            }
        }
    }
}

// Every operation: its request line and body, and what it makes of the data.
TEST(HTTPClientOperations, RequestsAndDecodedData) {
    // One row per call: what the server puts in data, what must arrive there, and the decoded
    // value reduced to text so that operations with different return types fit one loop. The loop
    // joins method, target and body with spaces, so a request without a body is written with a
    // trailing space.
    struct Case {
        std::string name;
        std::string data; // the envelope's data
        std::function<std::string(HTTPClient&)> call;
        std::string request; // "METHOD target body"
        std::string result;  // the decoded result as the test prints it
    };
    // For operations where success itself is the outcome. A failure puts its message into the
    // comparison, so the test output shows the reason.
    const auto text = [](const auto& result) -> std::string {
        return result ? "ok" : "error: " + result.error().message();
    };
    // The fields are given in the order ID, Name, BaseURL, Enabled, as the AddRepo body below
    // shows.
    const models::RepoSource source{"main", "Main", "http://r", true};
    // A null list counts as an empty one, both inside an object (tasks) and as the whole data
    // (GetInstalledTemplates). The delete operations carry force in the query and drop the query
    // when it is false, whereas the POST operations send their flag in the body in both states.
    const Case cases[] = {
        {"ListTasks",
         R"({"tasks":[{"id":"t1","status":"running"}],"total":1})",
         [](HTTPClient& c) { return c.ListTasks("").value().at(0).ID; },
         "GET /api/v1/tasks ",
         "t1"},
        {"ListTasks filter",
         R"({"tasks":null})",
         [](HTTPClient& c) { return std::to_string(c.ListTasks("ab").value().size()); },
         "GET /api/v1/tasks?id=ab ",
         "0"},
        {"GetTask",
         R"({"id":"abc","status":"failed"})",
         [](HTTPClient& c) { return c.GetTask("abc").value().Status; },
         "GET /api/v1/tasks/abc ",
         "failed"},
        {"CreateTask",
         R"({"id":"t2"})",
         [](HTTPClient& c) {
             return c.CreateTask("web", base::Value{{"k", "<&>"}}, true).value().ID;
         },
         R"(POST /api/v1/tasks {"force_update":true,"parameters":{"k":"\u003c\u0026\u003e"},"scenario_id":"web"})",
         "t2"},
        {"ExecuteTask",
         R"({"status":"execution_started"})",
         [&](HTTPClient& c) { return text(c.ExecuteTask("t1")); },
         "POST /api/v1/tasks/t1/execute ",
         "ok"},
        {"DeleteTask",
         "null",
         [&](HTTPClient& c) { return text(c.DeleteTask("t1", false)); },
         "DELETE /api/v1/tasks/t1 ",
         "ok"},
        {"DeleteTask force",
         "null",
         [&](HTTPClient& c) { return text(c.DeleteTask("t1", true)); },
         "DELETE /api/v1/tasks/t1?force=true ",
         "ok"},
        {"DeleteAllTasks",
         R"({"deleted_count":4})",
         [](HTTPClient& c) { return std::to_string(c.DeleteAllTasks(true).value()); },
         "DELETE /api/v1/tasks?force=true ",
         "4"},
        {"GetTaskLogs",
         R"({"logs":[{"level":"INFO","message":"m"}],"total":1})",
         [](HTTPClient& c) { return c.GetTaskLogs("t1").value().at(0).Message; },
         "GET /api/v1/tasks/t1/logs ",
         "m"},
        {"GetDisplayInfo",
         R"({"name":"web","displayName":"网站"})",
         [](HTTPClient& c) { return c.GetDisplayInfo("t1").value().DisplayName; },
         "GET /api/v1/tasks/t1/display ",
         "网站"},
        {"ListScenarios",
         R"({"scenarios":[{"id":"s1"}],"total":1})",
         [](HTTPClient& c) { return c.ListScenarios().value().at(0).ID; },
         "GET /api/v1/scenarios ",
         "s1"},
        {"GetScenario",
         R"({"id":"s1","version":"2"})",
         [](HTTPClient& c) { return c.GetScenario("s1").value().Version; },
         "GET /api/v1/scenarios/s1 ",
         "2"},
        {"CreateScenario",
         R"({"id":"s9"})",
         [](HTTPClient& c) { return c.CreateScenario("name: x\n").value().ID; },
         "POST /api/v1/scenarios name: x\n",
         "s9"},
        {"UpdateScenario",
         R"({"id":"s1","name":"y"})",
         [](HTTPClient& c) { return c.UpdateScenario("s1", "{}").value().Name; },
         "PUT /api/v1/scenarios/s1 {}",
         "y"},
        {"DeleteScenario",
         "null",
         [&](HTTPClient& c) { return text(c.DeleteScenario("s1")); },
         "DELETE /api/v1/scenarios/s1 ",
         "ok"},
        {"ValidateScenario",
         R"({"scenario_id":"s1","valid":true})",
         [](HTTPClient& c) { return c.ValidateScenario("s1").value() ? "valid" : "invalid"; },
         "POST /api/v1/scenarios/s1/validate ",
         "valid"},
        {"ListPlugins",
         R"({"plugins":[{"id":"p1"}],"total":1})",
         [](HTTPClient& c) { return c.ListPlugins().value().at(0).ID; },
         "GET /api/v1/plugins ",
         "p1"},
        {"GetPlugin",
         R"({"baseinfo":{"name":"web"}})",
         [](HTTPClient& c) { return c.GetPlugin("web-1.0").value().BaseInfo.Name; },
         "GET /api/v1/plugins/web-1.0 ",
         "web"},
        {"ExecutePlugin",
         R"({"status":"created","task_id":"t3"})",
         [](HTTPClient& c) {
             // The result is the task_id of the answer. The number 2 must stay a number in the
             // body and not become a string.
             return c.ExecutePlugin("web", "start", base::Value{{"n", 2}}, false).value();
         },
         R"(POST /api/v1/plugins/web/execute {"action":"start","config":{"n":2},"force_update":false})",
         "t3"},
        {"ExecutePlugin execution ID",
         R"({"task_id":"","execution_id":"e1"})",
         [](HTTPClient& c) {
             // With an empty task_id the client returns execution_id, here e1. The configuration
             // is an explicit empty object, so the body carries {} for it.
             return c.ExecutePlugin("web", "start", base::Value::object(), true).value();
         },
         R"(POST /api/v1/plugins/web/execute {"action":"start","config":{},"force_update":true})",
         "e1"},
        {"TemplateUpdate",
         R"({"added":1,"details":[],"sources":[{"id":"main","ok":true}]})",
         [](HTTPClient& c) { return c.TemplateUpdate().value().Sources.at(0).ID; },
         "POST /api/v1/template/update ",
         "main"},
        {"TemplatePull",
         R"({"sha256":"abc"})",
         [](HTTPClient& c) { return c.TemplatePull("web-1.0", false).value(); },
         R"(POST /api/v1/template/pull {"force":false,"identifier":"web-1.0"})",
         "abc"},
        {"SearchTemplates",
         R"([{"name":"web","pluginversion":"1.0"}])",
         [](HTTPClient& c) { return c.SearchTemplates("a b&c").value().at(0).PluginVersion; },
         "GET /api/v1/templates/search?q=a+b%26c ",
         "1.0"},
        {"GetInstalledTemplates",
         "null",
         [](HTTPClient& c) { return std::to_string(c.GetInstalledTemplates().value().size()); },
         "GET /api/v1/templates/installed ",
         "0"},
        {"ListRepos",
         R"([{"ID":"main","BaseURL":"http://r","Enabled":true}])",
         [](HTTPClient& c) { return c.ListRepos().value().at(0).BaseURL; },
         "GET /api/v1/repos ",
         "http://r"},
        {"AddRepo",
         R"({"ID":"main"})",
         [&](HTTPClient& c) { return text(c.AddRepo(source)); },
         R"(POST /api/v1/repos {"ID":"main","Name":"Main","BaseURL":"http://r","Enabled":true})",
         "ok"},
        {"UpdateRepo",
         R"({"ID":"main"})",
         [&](HTTPClient& c) {
             // Empty strings and false are written out and not omitted. The target uses the first
             // argument, main, although the ID inside the body is empty.
             return text(c.UpdateRepo("main", models::RepoSource{"", "", "", false}));
         },
         R"(PUT /api/v1/repos/main {"ID":"","Name":"","BaseURL":"","Enabled":false})",
         "ok"},
        {"DeleteRepo",
         "null",
         [&](HTTPClient& c) { return text(c.DeleteRepo("main")); },
         "DELETE /api/v1/repos/main ",
         "ok"},
    };
    // The handler holds a reference to this string and reads it when a request arrives, so the
    // loop can change the answer without a new server. It is declared before the server so that it
    // is destroyed after it.
    std::string data;
    dorvane::testing::ScriptedHttpServer server([&](const dorvane::testing::ScriptedRequest&) {
        return dorvane::testing::ScriptedHttpServer::Answer(
            "200 OK", R"({"code":0,"message":"success","data":)" + data + "}");
    });
    // The added slash must be trimmed, or the recorded targets would not start with a single
    // slash. The empty key is the reason the loop expects no x-api-key header.
    auto client = NewHTTPClient(server.URL() + "/", "", 5s);
    for (const auto& c : cases) {
        data = c.data;
        EXPECT_EQ(c.call(*client), c.result) << c.name;
        // Taken after the call has returned, so the last recorded request belongs to this case.
        const auto request = server.Requests().back();
        EXPECT_EQ(request.method + " " + request.target + " " + request.body, c.request) << c.name;
        // Expected on requests without a body too, such as the GET and DELETE ones.
        EXPECT_EQ(request.headers.at("content-type"), "application/json") << c.name;
        EXPECT_FALSE(request.headers.contains("x-api-key")) << c.name;
    }
    // The cases share one client, and a single connection shows that it is kept open and reused
    // from one request to the next.
    EXPECT_EQ(server.Connections(), 1);
}

// Brings results with different value types to one text type, so they fit the same table. The text
// for a success does not begin with the expected prefix, so a call that wrongly succeeds fails its
// check.
template <class R> std::string messageOf(const R& result) {
    return result ? std::string("no error") : result.error().message();
}

// The envelope is valid in these cases, so the error has to come from the second step, turning
// data into a model. Its prefix says "response data", which sets it apart from the envelope errors
// of parseResponse.
TEST(HTTPClientOperations, DataOfTheWrongShapeIsAnError) {
    std::string data;
    dorvane::testing::ScriptedHttpServer server([&](const dorvane::testing::ScriptedRequest&) {
        return dorvane::testing::ScriptedHttpServer::Answer(
            "200 OK", R"({"code":0,"message":"success","data":)" + data + "}");
    });
    auto client = NewHTTPClient(server.URL(), "key", 5s);
    // The wrong kind sits at different depths: the whole data, a list, an element of a list, a
    // single field. Decoding does not convert, so the string "3" is no count and the number 5 is
    // no ID. An empty object is not an empty repo list either.
    const std::pair<std::string, std::function<std::string()>> cases[] = {
        {"[1]", [&] { return messageOf(client->GetTask("t")); }},
        {"\"x\"", [&] { return messageOf(client->ListTasks("")); }},
        {R"({"tasks":{}})", [&] { return messageOf(client->ListTasks("")); }},
        {R"({"tasks":[1]})", [&] { return messageOf(client->ListTasks("")); }},
        {R"({"deleted_count":"3"})", [&] { return messageOf(client->DeleteAllTasks(false)); }},
        {"{}", [&] { return messageOf(client->ListRepos()); }},
        {R"({"id":5})", [&] { return messageOf(client->GetScenario("s")); }},
    };
    for (const auto& [shape, call] : cases) {
        // Must be set before the call, since the server builds its answer from this string while
        // the call is waiting.
        data = shape;
        const std::string message = call();
        EXPECT_TRUE(message.starts_with("failed to parse response data: "))
            << shape << ": " << message;
    }
    // Counterpart of the empty key in the test above: a client built with a key sends it as a
    // header, here checked on the first request.
    EXPECT_EQ(server.Requests().front().headers.at("x-api-key"), "key");
}

// A space becomes a plus sign, so a literal plus has to become %2B to stay distinct. Letters,
// digits and the four marks - _ . ~ pass through unchanged.
TEST(QueryEscape, FormEncodingOfAQueryComponent) {
    EXPECT_EQ(queryEscape("a b&c"), "a+b%26c");
    EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(queryEscape("/?=+%#"), "%2F%3F%3D%2B%25%23");
    // Escaping works on UTF-8 bytes and not on characters: this one character is the bytes E9 83
    // A8 and gives three escapes.
    EXPECT_EQ(queryEscape("部"), "%E9%83%A8");
    EXPECT_EQ(queryEscape(""), "");
}

// The CA file is read while the client is being built, so a problem with it is reported here and
// not at the first request.
TEST(NewHTTPClientWithTLS, UnusableCAFilesAreErrors) {
    dorvane::testing::TempDir dir;
    const auto empty = dir.Write("empty.pem", "no certificates here\n");

    // The file does not exist. Just the start of the message is compared, since the cause of the
    // failed read follows it.
    auto missing = NewHTTPClientWithTLS("https://h", 1s, "", (dir / "none.pem").string(), false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("failed to read CA certificate file: "))
        << missing.error().message();

    // This file can be read but holds no certificate, which is a separate error naming the path.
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
    // An empty string or false stands for a flag the user did not give. The flags are stored on
    // the invocation by hand, without running the parser, and the resulting client is returned as
    // its concrete type so that tests can read its settings.
    std::unique_ptr<HTTPClient> resolve(const std::string& server = "",
                                        const std::string& apiKey = "",
                                        const std::string& caFile = "",
                                        bool skipVerify = false) {
        std::ostringstream sink;
        Invocation inv(command, sink, sink);
        // A flag that was not given still has a value, its default, so the default URL is stored
        // here and marked as unset. The last argument carries that mark.
        inv.Set("server",
                server.empty() ? std::string(config::kDefaultServerURL) : server,
                !server.empty());
        inv.Set("api-key", apiKey, !apiKey.empty());
        inv.Set("tls-ca", caFile, !caFile.empty());
        inv.Set("tls-skip-verify", skipVerify, skipVerify);
        auto client = getAPIClient(inv);
        // The cast comes before release, while client still owns the object. Ownership then moves
        // to the returned pointer, so there is one owner at the end.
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
    // With no flags the file supplies everything: 1m30s becomes 90 seconds and the trailing slash
    // of the URL is trimmed. The environment proxy being on shows that the plain client was
    // chosen.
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
        // An empty timeout means unset and gives the 30 second default. The blocks end each
        // configuration's scope before the next one is loaded.
        ClientConfigScope config("client:\n  timeout: \"\"\n");
        EXPECT_EQ(resolve()->Settings().timeout, 30s);
    }
    {
        // Zero is a value in its own right and must not be replaced by the default.
        ClientConfigScope config("client:\n  timeout: 0s\n");
        EXPECT_EQ(resolve()->Settings().timeout, 0ms);
    }
    {
        // The client counts in whole milliseconds, and 250us is a quarter of one. It has to round
        // up to 1ms, because cutting it to 0 would turn a very short limit into no limit.
        ClientConfigScope config("client:\n  timeout: 250us\n");
        EXPECT_EQ(resolve()->Settings().timeout, 1ms);
    }
}

// An unusable CA file does not stop the command. getAPIClient prints a warning and returns a
// client for the same URL with no CA data and with certificate checks left on.
TEST_F(GetAPIClient, TLSProblemsFallBackToThePlainClientWithAWarning) {
    ClientConfigScope config(testing::kPlainOutput);
    const auto empty = config.Dir().Write("empty.pem", "nothing\n");
    // Has to be in place before resolve, because the warning is printed while the client is being
    // chosen.
    CaptureStdout out;
    auto client = resolve("https://secure:8443", "", empty.string());
    EXPECT_EQ(out.Text(),
              "⚠ TLS configuration error: failed to parse CA certificate file: " + empty.string() +
                  ", falling back to default client\n");
    EXPECT_EQ(client->BaseURL(), "https://secure:8443");
    EXPECT_TRUE(client->Settings().caPEM.empty());
    EXPECT_FALSE(client->Settings().skipVerify);
    // This setting tells the two clients apart: the TLS constructor turns the environment proxy
    // off.
    EXPECT_TRUE(client->Settings().useEnvironmentProxy);
}

// No TLS flag is given, so the file's setting alone must lead to the TLS client. The proxy setting
// confirms which constructor was used.
TEST_F(GetAPIClient, SkipVerifyFromTheFileSelectsTheTLSClient) {
    ClientConfigScope config("client:\n  tls:\n    skip_verify: true\n");
    auto client = resolve();
    EXPECT_TRUE(client->Settings().skipVerify);
    EXPECT_FALSE(client->Settings().useEnvironmentProxy);
}

} // namespace
} // namespace dorvane::cli
