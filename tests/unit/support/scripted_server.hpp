#pragma once

// An in-process HTTP/1.1 server on 127.0.0.1 with keep-alive, for tests of
// HTTP clients: every request is recorded and answered by a handler written
// in the test, and the number of connections the clients opened is counted.
// Enough HTTP for requests whose body has a Content-Length.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::testing {

struct ScriptedRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class ScriptedHttpServer {
public:
    // Returns the whole answer (status line, headers, body); see Answer.
    using Handler = std::function<std::string(const ScriptedRequest&)>;

    explicit ScriptedHttpServer(Handler handler);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string URL() const;
    int Connections() const { return connections.load(); }
    std::vector<ScriptedRequest> Requests() const;

    // An answer with a Content-Length: Answer("404 Not Found", "nope").
    static std::string Answer(const std::string& statusLine,
                              const std::string& body,
                              const std::string& contentType = "application/json");

private:
    void acceptLoop();
    void serve(int conn);

    Handler handler;
    int listener = -1;
    int port = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;
    std::vector<ScriptedRequest> requests;
    std::vector<int> open;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

} // namespace dorvane::testing
