/*
 * Exercises the router from registration to answer: pattern matching, redirects for a trailing
 * slash, steps that wrap handlers, the observer and the route list. Requests are built by
 * makeRequest and passed to Serve, while handlers made by named echo their own name and the path
 * parameters, so the body shows which route ran and with what. Order of registration matters in
 * the step tests, since a route is wrapped only by the steps added before it.
 */
#include "base/format.hpp"
#include "http/router.hpp"
#include "support/log_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dorvane::http {
namespace {

Request makeRequest(std::string method, std::string_view target) {
    Request request;
    request.Method = std::move(method);
    // EXPECT is used because ASSERT returns without a value, which cannot compile in a function
    // that returns a Request. A bad target therefore marks the test as failed, but the request is
    // still returned.
    EXPECT_TRUE(ParseTarget(target, request));
    return request;
}

// Answers with the handler's name and the path parameters it received.
Handler named(std::string name) {
    // The name is captured by copy, since the handler runs long after the argument of this
    // function is gone.
    return [name](Request& request) {
        Response response;
        response.Body = name;
        // Parameters are appended in the order they are held, so a route with two of them also
        // checks that order, as in "runAction name=p-1.0.0 action=deploy".
        for (const auto& [k, v] : request.Params) {
            response.Body += " " + k + "=" + v;
        }
        return response;
    };
}

struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string body;     // for 200 and 404
    std::string location; // for redirects
};

// The fixture is built anew for each case, so every row meets a router with the same routes and no
// leftovers from another row.
class RouterMatch : public ::testing::TestWithParam<Case> {
protected:
    RouterMatch() {
        router.Handle("GET", "/health", "health", named("health"));
        auto api = router.Group("/api/v1");
        api.Handle("GET", "/tasks", "", named("listTasks"));
        api.Handle("POST", "/tasks", "", named("createTask"));
        api.Handle("GET", "/tasks/:id", "", named("getTask"));
        api.Handle("POST", "/tasks/:id/execute", "", named("executeTask"));
        api.Handle("GET", "/plugins/:name/actions/:action/execute", "", named("runAction"));
        // The parameter route is registered before the literal one on purpose: /things/special
        // must reach the literal route by precedence, not because it was added first.
        api.Handle("GET", "/things/:id", "", named("getThing"));
        api.Handle("GET", "/things/special", "", named("special"));
    }
    Router router;
};

TEST_P(RouterMatch, RoutesOrRefuses) {
    const auto& c = GetParam();
    auto request = makeRequest(c.method, c.target);
    Response response = router.Serve(request);
    EXPECT_EQ(response.Status, c.status);
    // A path that matches only without its trailing slash is redirected: GET gets 301, and POST
    // gets 307, which obliges the client to repeat the same method. Location must be the only
    // header.
    if (c.status == 301 || c.status == 307) {
        ASSERT_EQ(response.Headers.size(), 1U);
        EXPECT_EQ(response.Headers[0].first, "Location");
        EXPECT_EQ(response.Headers[0].second, c.location);
        EXPECT_EQ(response.Body, "");
    } else {
        EXPECT_EQ(response.Body, c.body);
    }
    if (c.status == 404) {
        EXPECT_EQ(response.ContentType, "text/plain");
    }
}

const std::string kNotFound = "404 page not found";

// Some rows rest on matching the decoded path: "a%2Fb" turns into two segments, so /tasks/:id no
// longer fits. The Location of a redirect is escaped again, so "%0D%0A" stays as it is and cannot
// break the header line. A path known only under another method is a plain 404, and a slash
// redirect needs a route for the same method, hence the 404 for PUT.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RouterMatch,
    ::testing::Values(
        Case{"probe", "GET", "/health", 200, "health", ""},
        Case{"group_root", "GET", "/api/v1/tasks?status=a&status=b", 200, "listTasks", ""},
        Case{"same_path_other_method", "POST", "/api/v1/tasks", 200, "createTask", ""},
        Case{"param", "GET", "/api/v1/tasks/abc123", 200, "getTask id=abc123", ""},
        Case{"param_decoded", "GET", "/api/v1/tasks/a%20b", 200, "getTask id=a b", ""},
        Case{
            "param_then_literal", "POST", "/api/v1/tasks/t1/execute", 200, "executeTask id=t1", ""},
        Case{"two_params",
             "GET",
             "/api/v1/plugins/p-1.0.0/actions/deploy/execute",
             200,
             "runAction name=p-1.0.0 action=deploy",
             ""},
        Case{"literal_beats_param", "GET", "/api/v1/things/special", 200, "special", ""},
        Case{"param_beside_literal", "GET", "/api/v1/things/other", 200, "getThing id=other", ""},
        Case{"unknown_path", "GET", "/api/v1/nothing", 404, kNotFound, ""},
        Case{"method_mismatch", "DELETE", "/api/v1/tasks/abc", 404, kNotFound, ""},
        Case{"method_mismatch_longer", "GET", "/api/v1/tasks/t1/execute", 404, kNotFound, ""},
        Case{"empty_param_segment", "POST", "/api/v1/tasks//execute", 404, kNotFound, ""},
        Case{"escaped_slash_is_a_slash", "GET", "/api/v1/tasks/a%2Fb", 404, kNotFound, ""},
        Case{"prefix_only", "GET", "/api/v1", 404, kNotFound, ""},
        Case{"root", "GET", "/", 404, kNotFound, ""},
        Case{"slash_get_redirects", "GET", "/api/v1/tasks/", 301, "", "/api/v1/tasks"},
        Case{"slash_post_keeps_method", "POST", "/api/v1/tasks/", 307, "", "/api/v1/tasks"},
        Case{
            "slash_keeps_query", "GET", "/api/v1/tasks/?limit=5", 301, "", "/api/v1/tasks?limit=5"},
        Case{"slash_after_param", "GET", "/api/v1/tasks/x/", 301, "", "/api/v1/tasks/x"},
        Case{"slash_location_escaped",
             "GET",
             "/api/v1/tasks/a%0D%0Ab/",
             301,
             "",
             "/api/v1/tasks/a%0D%0Ab"},
        Case{"slash_needs_same_method", "PUT", "/api/v1/tasks/", 404, kNotFound, ""}),
    [](const auto& param) { return param.param.name; });

TEST(Router, RoutesSeeOnlyTheStepsUsedBeforeThemAndUnmatchedSeeAll) {
    std::vector<std::string> trace;
    // Each step notes its name before it calls next, so the trace lists the steps from the
    // outermost inwards. The trace is captured by reference and the name by value, because the
    // name is a local of this factory.
    auto step = [&trace](std::string name) {
        return [&trace, name](Request& request, const Handler& next) {
            trace.push_back(name);
            return next(request);
        };
    };
    Router router;
    router.Use(step("outer"));
    router.Handle("GET", "/early", "early", named("early"));
    // Added after /early, this step must wrap only the routes that follow it.
    router.Use(step("inner"));
    router.Handle("GET", "/late", "late", named("late"));

    auto early = makeRequest("GET", "/early");
    EXPECT_EQ(router.Serve(early).Body, "early");
    EXPECT_THAT(trace, ::testing::ElementsAre("outer"));

    trace.clear();
    auto late = makeRequest("GET", "/late");
    EXPECT_EQ(router.Serve(late).Body, "late");
    EXPECT_THAT(trace, ::testing::ElementsAre("outer", "inner"));

    trace.clear();
    // With no route to tie it to a point in the registration order, an unmatched request passes
    // through all the steps before it gets its 404.
    auto missing = makeRequest("GET", "/missing");
    EXPECT_EQ(router.Serve(missing).Status, 404);
    EXPECT_THAT(trace, ::testing::ElementsAre("outer", "inner"));
}

TEST(Router, ObserverSeesThePatternAndTheAnswerOfEveryRequest) {
    Router router;
    router.Use([](Request& request, const Handler& next) {
        // The step answers before the handler runs, yet the observer must still be told the
        // pattern, which shows that the route is matched before the steps are run.
        if (request.Path == "/denied/1") {
            Response stop;
            stop.Status = 401;
            return stop;
        }
        return next(request);
    });
    router.Handle("GET", "/tasks/:id", "task", named("task"));
    router.Handle("GET", "/denied/:id", "denied", named("denied"));
    std::vector<std::string> seen;
    router.SetObserver([&seen](std::string_view pattern, const Request& r, const Response& a) {
        seen.push_back(base::Sprintf("%s %s %s %d", r.Method, r.Path, pattern, a.Status));
    });
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/tasks/abc"},
                                                          {"GET", "/denied/1"},
                                                          {"GET", "/nowhere"},
                                                          {"POST", "/tasks/x"},
                                                          {"GET", "/tasks/abc/"}}) {
        auto request = makeRequest(method, path);
        router.Serve(request);
    }
    // Without a matched route the pattern is empty, which leaves two spaces before the status.
    // That covers the unknown path, the wrong method and the slash redirect alike.
    EXPECT_THAT(seen,
                ::testing::ElementsAre("GET /tasks/abc /tasks/:id 200",
                                       "GET /denied/1 /denied/:id 401",
                                       "GET /nowhere  404",
                                       "POST /tasks/x  404",
                                       "GET /tasks/abc/  301"));
}

TEST(Router, StepCanAnswerWithoutCallingNext) {
    Router router;
    router.Use([](Request&, const Handler&) {
        Response stop;
        stop.Status = 418;
        return stop;
    });
    // The status alone would not prove that the handler was skipped, so the handler also records
    // whether it was entered.
    bool reached = false;
    router.Handle("GET", "/x", "x", [&reached](Request&) {
        reached = true;
        return Response{};
    });
    auto request = makeRequest("GET", "/x");
    EXPECT_EQ(router.Serve(request).Status, 418);
    EXPECT_FALSE(reached);
}

TEST(Router, ListsRoutesInRegistrationOrderAndPrintsThemInDebugMode) {
    Router router;
    auto out = std::make_shared<dorvane::testing::LogRecorder>();
    // The debug output is set before the routes are added, so that both of them can be printed to
    // it.
    router.SetDebugOutput(out);
    router.Handle("GET", "/health", "handleHealthCheck", named("h"));
    // The group is a temporary, but its route must remain in the router, listed under the full
    // path with the prefix.
    router.Group("/api/v1").Handle("DELETE", "/tasks/:id", "handleDeleteTask", named("d"));

    auto routes = router.Routes();
    ASSERT_EQ(routes.size(), 2U);
    EXPECT_EQ(routes[0].Method, "GET");
    EXPECT_EQ(routes[0].Path, "/health");
    EXPECT_EQ(routes[0].Name, "handleHealthCheck");
    EXPECT_EQ(routes[1].Method, "DELETE");
    EXPECT_EQ(routes[1].Path, "/api/v1/tasks/:id");
    EXPECT_EQ(routes[1].Name, "handleDeleteTask");

    auto text = out->Text();
    // Methods are padded to a common column: GET with four spaces and DELETE with one both take
    // seven characters.
    EXPECT_THAT(text, ::testing::HasSubstr("GET    /health"));
    EXPECT_THAT(text, ::testing::HasSubstr("DELETE /api/v1/tasks/:id"));
    EXPECT_THAT(text, ::testing::HasSubstr("--> handleDeleteTask"));
}

} // namespace
} // namespace dorvane::http
