#pragma once

// The route table and the middleware chain.
//
// A route is a method and a path pattern whose segments are literal text or
// ":name", which matches one non-empty segment and hands it to the handler as
// a path parameter. Where a literal and a parameter segment could both match,
// the literal wins.
//
// Middleware works as in the usual Go routers: `Use` appends a step to the
// chain, and a route registered afterwards runs every step used so far, in
// order, before its handler. A request that matches no route runs the whole
// chain as it stands when it arrives, then gets either the trailing-slash
// redirect (the path differs from a route of the same method only by a final
// "/": 301 for GET, 307 otherwise, so the method and body are kept) or 404
// with the text "404 page not found". A method that matches no route on an
// existing path is a 404 as well.

#include "http/request.hpp"
#include "log/logger.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dorvane::http {

// One step of the chain: it may answer on its own or call `next`.
using Middleware = std::function<Response(Request& request, const Handler& next)>;

struct RouteInfo {
    std::string Method;
    std::string Path; // full pattern, prefix included ("/api/v1/tasks/:id")
    std::string Name; // the handler's name, for the route listing
};

class Router;

// Routes that share a path prefix.
class RouteGroup {
public:
    RouteGroup(Router& router, std::string prefix) : owner(&router), base(std::move(prefix)) {}
    void
    Handle(std::string_view method, std::string_view path, std::string_view name, Handler handler);
    const std::string& Prefix() const { return base; }

private:
    Router* owner;
    std::string base;
};

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void Use(Middleware step);
    void
    Handle(std::string_view method, std::string_view path, std::string_view name, Handler handler);
    RouteGroup Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }

    // Writes one line per registered route to `output` from now on (the
    // router's debug mode); null turns it off.
    void SetDebugOutput(std::shared_ptr<log::Writer> output);

    // Called after every request with the pattern of the route that served
    // it (empty when none matched), the request and its answer: where request
    // counters hang on. Set before the router serves.
    using Observer =
        std::function<void(std::string_view pattern, const Request& request, const Response&)>;
    void SetObserver(Observer hook);

    // The registered routes, in registration order.
    std::vector<RouteInfo> Routes() const;

    // Runs `request` through the chain and its route; fills `request.Params`.
    Response Serve(Request& request) const;

    // The handler that serves every request through this router. It refers to
    // the router, which must outlive it.
    Handler AsHandler() const;

private:
    struct Route;
    const Route* match(std::string_view method, std::string_view path, HeaderList* params) const;
    Response unmatched(Request& request) const;

    std::vector<Middleware> steps;
    std::vector<std::unique_ptr<Route>> routes;
    Handler unmatchedChain;
    std::shared_ptr<log::Writer> debugOutput;
    Observer observer;
};

// The chain of `steps` around `last`, the first step outermost.
Handler Chain(const std::vector<Middleware>& steps, Handler last);

} // namespace dorvane::http
