/*
 * Registers routes in a list and answers a request by scanning that list. Handle splits a pattern
 * into segments and wraps the handler in the middleware used so far. Serve lets match pick a route
 * and fill the path parameters, then runs that route's chain, or else unmatchedChain, whose
 * innermost step is unmatched. Chains are built at registration, so serving only reads the
 * members. Nothing here takes a lock, so routes and middleware must be in place before other
 * threads serve.
 */
#include "http/router.hpp"

#include "base/format.hpp"

#include <tuple>

namespace dorvane::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// "/a/:id/" -> {"a", ":id", ""}; "/" -> {}.
std::vector<std::string_view> splitPath(std::string_view path) {
    // The segments are views into `path`, so they must not outlive it.
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    if (path.empty()) {
        return segments;
    }
    while (true) {
        auto slash = path.find('/');
        // A final slash leaves an empty last segment, so "/a" and "/a/" differ in segment count
        // and never match the same pattern.
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// The path as a URL carries it: everything outside the unreserved and
// sub-delimiter characters percent-escaped, so a decoded CR or LF can never
// reach a header.
std::string escapePath(std::string_view path) {
    // Neither "%" nor "?" is kept: a decoded "a?b" becomes "a%3Fb" and cannot start a query in the
    // redirect.
    static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Unsigned, because a negative char would give a negative index below; byte 0xC3 comes out
        // as "%C3".
        auto u = static_cast<unsigned char>(c);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kKeep.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

} // namespace

struct Router::Route {
    RouteInfo info;
    std::vector<std::string> segments;
    Handler chain;
    std::size_t handlerCount = 0;

    bool isParam(std::size_t i) const { return segments[i].starts_with(':'); }
};

Handler Chain(const std::vector<Middleware>& steps, Handler last) {
    Handler next = std::move(last);
    // Wraps from the inside out: for steps A, B and handler H, B goes around H first, then A
    // around both. Each layer owns a copy of its step, so a finished chain does not change when
    // `steps` grows.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        next = [step = *it, inner = std::move(next)](Request& request) {
            return step(request, inner);
        };
    }
    return next;
}

void RouteGroup::Handle(std::string_view method,
                        std::string_view path,
                        std::string_view name,
                        Handler handler) {
    // Joined as plain text with no slash added: "/api" and "tasks" give "/apitasks".
    owner->Handle(method, base + std::string(path), name, std::move(handler));
}

Router::Router() {
    // Without this, a router that never saw Use would call an empty std::function on the first
    // unmatched request. Capturing `this` holds because a Router can be neither copied nor moved.
    unmatchedChain = Chain(steps, [this](Request& r) { return unmatched(r); });
}

Router::~Router() = default;

void Router::Use(Middleware step) {
    steps.push_back(std::move(step));
    // Rebuilt from the full list, while routes registered earlier keep the shorter chain they were
    // given.
    unmatchedChain = Chain(steps, [this](Request& r) { return unmatched(r); });
}

void Router::Handle(std::string_view method,
                    std::string_view path,
                    std::string_view name,
                    Handler handler) {
    auto route = std::make_unique<Route>();
    route->info = RouteInfo{std::string(method), std::string(path), std::string(name)};
    for (auto segment : splitPath(path)) {
        route->segments.emplace_back(segment);
    }
    route->chain = Chain(steps, std::move(handler));
    route->handlerCount = steps.size() + 1;
    if (debugOutput) {
        std::ignore =
            debugOutput->Write(base::Sprintf("[HTTP-debug] %-6s %-25s --> %s (%d handlers)\n",
                                             method,
                                             path,
                                             name,
                                             route->handlerCount));
    }
    routes.push_back(std::move(route));
}

void Router::SetDebugOutput(std::shared_ptr<log::Writer> output) {
    debugOutput = std::move(output);
}

std::vector<RouteInfo> Router::Routes() const {
    std::vector<RouteInfo> out;
    out.reserve(routes.size());
    for (const auto& route : routes) {
        out.push_back(route->info);
    }
    return out;
}

const Router::Route*
Router::match(std::string_view method, std::string_view path, HeaderList* params) const {
    auto segments = splitPath(path);
    const Route* best = nullptr;
    for (const auto& route : routes) {
        // Methods are compared exactly, so a HEAD request does not fall back to a GET route.
        if (route->info.Method != method || route->segments.size() != segments.size()) {
            continue;
        }
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            // A parameter refuses an empty segment, so "/tasks/" does not match "/tasks/:id".
            ok = route->isParam(i) ? !segments[i].empty() : route->segments[i] == segments[i];
        }
        if (!ok) {
            continue;
        }
        // At the first segment where the two differ in kind, the literal one wins.
        if (best != nullptr) {
            // The leftmost difference decides: for "/a/b", the pattern "/a/:y" beats "/:x/b". If
            // no segment differs in kind, `best` stays, so of two equal patterns the one
            // registered first serves.
            for (std::size_t i = 0; i < segments.size(); ++i) {
                if (best->isParam(i) != route->isParam(i)) {
                    if (best->isParam(i)) {
                        best = route.get();
                    }
                    break;
                }
            }
        } else {
            best = route.get();
        }
    }
    // Filled only once the winner is known, so a losing candidate leaves no parameters behind;
    // without a match `params` is untouched.
    if (best != nullptr && params != nullptr) {
        params->clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (best->isParam(i)) {
                params->emplace_back(best->segments[i].substr(1), std::string(segments[i]));
            }
        }
    }
    return best;
}

void Router::SetObserver(Observer hook) {
    observer = std::move(hook);
}

Response Router::Serve(Request& request) const {
    // The route is chosen before any middleware runs: a step already sees Params, and changing
    // Path there does not select another route.
    const Route* route = match(request.Method, request.Path, &request.Params);
    Response response = route != nullptr ? route->chain(request) : unmatchedChain(request);
    if (observer) {
        observer(route != nullptr ? std::string_view(route->info.Path) : std::string_view(),
                 request,
                 response);
    }
    return response;
}

Handler Router::AsHandler() const {
    return [this](Request& request) { return Serve(request); };
}

Response Router::unmatched(Request& request) const {
    const std::string& path = request.Path;
    // "/" has no second form: without its slash it would be the empty path, which splits into the
    // same zero segments.
    if (path != "/") {
        std::string other = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
        // Null, since only the existence of a route matters here and request.Params should stay as
        // it is.
        if (match(request.Method, other, nullptr) != nullptr) {
            Response redirect;
            redirect.Status = request.Method == "GET" ? 301 : 307;
            std::string location = escapePath(other);
            // The query bypasses escapePath, which would turn a "%20" in it into "%2520".
            if (!request.RawQuery.empty()) {
                location += "?" + request.RawQuery;
            }
            redirect.Headers.emplace_back("Location", std::move(location));
            return redirect;
        }
    }
    Response notFound;
    notFound.Status = 404;
    notFound.ContentType = "text/plain";
    notFound.Body = kNotFoundBody;
    return notFound;
}

} // namespace dorvane::http
